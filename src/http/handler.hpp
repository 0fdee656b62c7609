// Handlers and middleware. A handler runs on the server's one I/O thread
// and must not block it: synchronous work that may wait goes through
// runBlocking (worker_pool.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace zonewarden::http {

using Handler = std::function<boost::asio::awaitable<void>(Request&, ResponseWriter&)>;

// Wraps a handler, e.g. an admission check in front of every route.
using Middleware = std::function<Handler(Handler)>;

}  // namespace zonewarden::http
