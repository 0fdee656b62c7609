#include "dns/probe.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cstring>
#include <memory>

#include "core/descriptor_quota.hpp"
#include "core/utf8.hpp"

namespace zonewarden::dns {

const core::ErrorKind kProbeNotAddress{"probe: not an address"};
const core::ErrorKind kProbeNotPublic{"probe: address not public"};
const core::ErrorKind kProbeConnect{"probe: connect"};
const core::ErrorKind kProbeHandshake{"probe: handshake"};
const core::ErrorKind kProbeTimeout{"probe: timeout"};
const core::ErrorKind kProbeCancelled{"probe: cancelled"};
const core::ErrorKind kProbeSetup{"probe: setup"};

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using core::net::IpAddr;

core::Status failed(const core::ErrorKind& kind, std::string why) {
  return core::fail(core::Error::wrap("origin TLS probe failed", core::Error(kind, std::move(why))));
}

// A client context: TLS 1.2 at least, peers verified against the given
// roots (the system's when caFile is empty). Safe to share between probes
// once made; each probe sets the address to check on its own connection.
core::Result<std::shared_ptr<ssl::context>> clientContext(const std::string& caFile) {
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    return core::fail(e.code().message());
  }
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  if (caFile.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(caFile, ec);
  }
  if (ec) return core::fail("trust store: " + ec.message());
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return core::fail(ec.message());
  return ctx;
}

// The system's roots are read once, at the first probe, and kept.
const core::Result<std::shared_ptr<ssl::context>>& systemContext() {
  static const auto ctx = clientContext("");
  return ctx;
}

tcp::endpoint endpointOf(const IpAddr& ip, std::uint16_t port) {
  if (ip.is4()) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), ip.data(), 4);
    return {asio::ip::address_v4(b), port};
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), ip.data(), 16);
  return {asio::ip::address_v6(b), port};
}

// Where and with what trust this probe goes: the address on 443 against
// the system's roots, unless a seam redirects it (to loopback only).
struct Target {
  tcp::endpoint endpoint;
  std::shared_ptr<ssl::context> ctx;
  std::chrono::milliseconds limit = kProbeLimit;
};

core::Result<Target> targetFor(const IpAddr& addr, const ProbeSeam* seam) {
  Target t{endpointOf(addr, kProbePort), nullptr};
  if (seam != nullptr) {
    if (seam->onDial) seam->onDial(core::net::joinHostPort(addr.toString(), std::to_string(kProbePort)));
    t.limit = seam->limit;
    if (!seam->dialHost.empty()) {
      auto dial = core::net::parseIp(seam->dialHost);
      if (!dial || !dial->isLoopback()) return core::fail("seam dial host is not a loopback address");
      t.endpoint = endpointOf(dial->unmap(), seam->dialPort);
    }
  }
  auto ctx = seam == nullptr || seam->caFile.empty() ? systemContext() : clientContext(seam->caFile);
  if (!ctx) return core::fail(ctx.error());
  t.ctx = std::move(*ctx);
  return t;
}

// Connects and shakes hands with one private I/O context on this thread,
// bounded by the limit and ended early by the cancel.
core::Status handshake(const core::CancelToken& cancel, const IpAddr& addr, const Target& t) {
  // The private I/O context's two descriptors and the socket, from the
  // process's budget, for no longer than the probe may take.
  constexpr std::size_t kDescriptors = 3;
  auto budget = core::DescriptorQuota::process();
  if (auto units = budget->take(kDescriptors, cancel, std::chrono::steady_clock::now() + t.limit); !units) {
    if (cancel.cancelled()) return failed(kProbeCancelled, "cancelled");
    return failed(kProbeConnect, units.error().message());
  }
  struct Give {
    std::shared_ptr<core::DescriptorQuota> budget;
    ~Give() { budget->give(kDescriptors); }
  } give{budget};
  // Shared with the cancel callback, which may still be running on another
  // thread after this function has returned.
  auto ioc = std::make_shared<asio::io_context>();
  ssl::stream<tcp::socket> stream(*ioc, *t.ctx);
  // The name to check is the address itself: an IP address in the subject
  // alternative names, and no server name indication.
  if (X509_VERIFY_PARAM_set1_ip(SSL_get0_param(stream.native_handle()), addr.data(), addr.size()) != 1) {
    return failed(kProbeSetup, "cannot set the address to verify");
  }
  const core::ErrorKind* kind = nullptr;
  std::string why;
  bool done = false;
  auto reg = cancel.onCancel([ioc] { ioc->stop(); });
  if (cancel.cancelled()) return failed(kProbeCancelled, "cancelled");

  stream.lowest_layer().async_connect(t.endpoint, [&](const boost::system::error_code& ec) {
    if (ec) {
      kind = &kProbeConnect;
      why = ec.message();
      return;
    }
    stream.async_handshake(ssl::stream_base::client, [&](const boost::system::error_code& ec) {
      if (ec) {
        kind = &kProbeHandshake;
        why = ec.message();
        return;
      }
      done = true;
    });
  });
  ioc->run_for(t.limit);
  reg.reset();
  // Closed at once, handshake or not; nothing is sent.
  boost::system::error_code ignored;
  stream.lowest_layer().close(ignored);

  if (done) return {};
  if (kind != nullptr) return failed(*kind, why);
  if (cancel.cancelled()) return failed(kProbeCancelled, "cancelled");
  return failed(kProbeTimeout, "no handshake within the time limit");
}

}  // namespace

core::Status probeOriginTLS(const core::CancelToken& cancel, std::string_view content, const ProbeSeam* seam) {
  auto ip = core::net::parseIp(core::trimSpace(content));
  if (!ip) return failed(kProbeNotAddress, "content is not an IP address");
  const IpAddr addr = ip->unmap();
  if (!publicProbeIP(addr)) return failed(kProbeNotPublic, "address " + addr.toString() + " may not be probed");
  auto target = targetFor(addr, seam);
  if (!target) return failed(kProbeSetup, target.error().message());
  return handshake(cancel, addr, *target);
}

bool publicProbeIP(const IpAddr& ip) {
  const IpAddr a = ip.unmap();
  // Global unicast already leaves out the unspecified, loopback, multicast
  // and link-local addresses and the IPv4 broadcast address.
  if (!a.isGlobalUnicast() || a.isPrivate()) return false;
  if (a.is4() && a.data()[0] == 0) return false;
  return !nat64(a);
}

bool nat64(const IpAddr& addr) {
  if (addr.is4() || addr.is4In6()) return false;
  static const IpAddr wellKnown = *core::net::parseIp("64:ff9b::");
  static const IpAddr localUse = *core::net::parseIp("64:ff9b:1::");
  return addr.inPrefix(wellKnown, 96) || addr.inPrefix(localUse, 48);
}

}  // namespace zonewarden::dns
