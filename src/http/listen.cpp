#include "http/listen.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <charconv>

#include "core/format.hpp"
#include "core/net.hpp"

namespace zonewarden::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

core::Error asioError(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return core::Error::fromErrno(ec.value());
  return core::Error(ec.message());
}

core::Result<std::uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || err != std::errc() || end != text.data() + text.size() || value > 65535) {
    return core::fail(fmt::format("address {}: invalid port", text));
  }
  return static_cast<std::uint16_t>(value);
}

core::Result<tcp::endpoint> resolveEndpoint(asio::io_context& ioc, std::string_view hostport) {
  auto hp = core::net::splitHostPort(hostport);
  if (!hp) return std::unexpected(hp.error());
  auto port = parsePort(hp->port);
  if (!port) return std::unexpected(port.error());
  if (hp->host.empty()) return tcp::endpoint(tcp::v6(), *port);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(hp->host, ec);
  if (!ec) return tcp::endpoint(addr, *port);
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(hp->host, hp->port, ec);
  if (ec || results.empty()) return core::fail(core::errorf("lookup {}: {}", hp->host, asioError(ec)));
  return results.begin()->endpoint();
}

core::Status bindAndListen(Acceptor& acc, const tcp::endpoint& ep, bool dualStack) {
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec) return core::fail(core::errorf("socket: {}", asioError(ec)));
  acc.set_option(Acceptor::reuse_address(true), ec);
  if (dualStack) acc.set_option(asio::ip::v6_only(false), ec);
  acc.bind(ep, ec);
  if (ec) return core::fail(core::errorf("bind: {}", asioError(ec)));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return core::fail(core::errorf("listen: {}", asioError(ec)));
  }
  return {};
}

}  // namespace

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return core::net::joinHostPort(addr.to_string(), std::to_string(ep.port()));
}

core::Result<std::pair<std::unique_ptr<Acceptor>, std::string>> openListener(asio::io_context& ioc,
                                                                            std::string_view hostport) {
  auto ep = resolveEndpoint(ioc, hostport);
  if (!ep) return core::fail(core::errorf("listen tcp {}: {}", hostport, ep.error()));
  auto acc = std::make_unique<Acceptor>(ioc);
  bool any = ep->address().is_unspecified() && ep->address().is_v6();
  auto st = bindAndListen(*acc, *ep, any);
  if (!st && any) {
    // No IPv6 on this host: every IPv4 address instead.
    acc = std::make_unique<Acceptor>(ioc);
    st = bindAndListen(*acc, tcp::endpoint(tcp::v4(), ep->port()), false);
  }
  if (!st) return core::fail(core::errorf("listen tcp {}: {}", hostport, st.error()));
  boost::system::error_code ec;
  auto local = acc->local_endpoint(ec);
  if (ec) return core::fail(core::errorf("listen tcp {}: {}", hostport, asioError(ec)));
  return std::pair{std::move(acc), endpointText(local)};
}

}  // namespace zonewarden::http::detail
