// Opening listening sockets from "host:port" text, and the text form of a
// socket address. Internal to the HTTP layer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace zonewarden::http::detail {

using Acceptor = boost::asio::ip::tcp::acceptor;

// "ip:port", or "[v6]:port"; an IPv4-mapped address in its IPv4 form.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

// A bound, listening acceptor on ioc, and its address as text with the
// real port. An empty host listens on every address (both families where
// the system allows); a name is resolved and its first address used.
core::Result<std::pair<std::unique_ptr<Acceptor>, std::string>> openListener(boost::asio::io_context& ioc,
                                                                            std::string_view hostport);

}  // namespace zonewarden::http::detail
