#include "mcp/listen.hpp"

#include "mcp/admission.hpp"

#include <memory>

#include "core/format.hpp"
#include "core/log.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/worker_pool.hpp"
#include "mcp/legacy_sse.hpp"
#include "mcp/streamable.hpp"
#include "mcp/transport_security.hpp"

namespace zonewarden::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHealthPath = "/healthz";
// Tool calls may wait seconds on an outside API; this many wait at once
// before further calls queue.
constexpr std::size_t kDispatchThreads = 16;

// A path that begins with "/" and does not end with one is clean when no
// element is empty, "." or "..".
bool cleanPath(std::string_view p) {
  for (std::size_t start = 1; start <= p.size();) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view elem = p.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    start = end + 1;
  }
  return true;
}

using PoolPtr = std::shared_ptr<http::WorkerPool>;

http::Router routes(Server& s, bool streamable, const PoolPtr& pool) {
  http::Router r;
  r.handle("GET", kHealthPath, handleHealth);
  if (streamable) {
    r.handle("POST", s.StreamPath,
             [&s, pool](http::Request& q, http::ResponseWriter& w) { return handleStreamPost(s, *pool, q, w); });
    r.handle("GET", s.StreamPath,
             [&s](http::Request& q, http::ResponseWriter& w) { return handleStreamGet(s, q, w); });
    r.handle("DELETE", s.StreamPath,
             [&s](http::Request& q, http::ResponseWriter& w) { return handleStreamDelete(s, q, w); });
  }
  auto message = [&s, pool](http::Request& q, http::ResponseWriter& w) { return handleMessage(s, *pool, q, w); };
  r.handle("GET", s.Path, [&s](http::Request& q, http::ResponseWriter& w) { return handleSSE(s, q, w); });
  r.handle("POST", s.messagePath(), message);
  r.handle("POST", s.Path, message);
  return r;
}

// Outermost: counts the requests being handled, so that a drain knows when
// the last has finished, and refuses those that arrive once it has begun.
http::Handler tracked(Server& s, http::Handler inner) {
  return [&s, inner = std::move(inner)](http::Request& r, http::ResponseWriter& w) -> asio::awaitable<void> {
    if (!s.enterRequest()) {
      w.header().set("Retry-After", "5");
      co_return httpErr(w, 503, "shutting down; retry shortly");
    }
    struct Leave {
      Server& s;
      ~Leave() { s.leaveRequest(); }
    } leave{s};
    co_await inner(r, w);
  };
}

}  // namespace

core::Status validateMuxPath(std::string_view name, std::string_view value) {
  if (value.empty()) return {};
  if (!value.starts_with('/')) return core::fail(core::format("mcp: %s %q must begin with /", name, value));
  if (value.find_first_of(" \t") != value.npos)
    return core::fail(core::format("mcp: %s %q must not contain whitespace", name, value));
  if (value.find_first_of("{}") != value.npos)
    return core::fail(core::format("mcp: %s %q must not contain wildcard braces", name, value));
  if (value == "/") return core::fail(core::format("mcp: %s must not be %q", name, value));
  if (value.ends_with('/'))
    return core::fail(core::format("mcp: %s %q must not end in / (it would match every subpath)", name, value));
  if (!cleanPath(value))
    return core::fail(core::format("mcp: %s %q is not a clean path (e.g. contains // or .)", name, value));
  return {};
}

core::Status validateStreamPath(const Server& s) {
  if (auto st = validateMuxPath("streamPath", s.StreamPath); !st) return st;
  if (auto st = validateMuxPath("path", s.Path); !st) return st;
  if (s.Path == kHealthPath) return core::fail(core::format("mcp: path %q collides with the health endpoint", s.Path));
  if (s.StreamPath.empty()) return {};
  if (s.StreamPath == s.messagePath())
    return core::fail(
        core::format("mcp: streamPath %q collides with the legacy message endpoint", s.StreamPath));
  if (s.StreamPath == kHealthPath)
    return core::fail(core::format("mcp: streamPath %q collides with the health endpoint", s.StreamPath));
  return {};
}

bool warnIfStreamDisabled(const Server& s) {
  if (s.StreamPath != s.Path) return false;
  core::logf(
      "mcp: WARNING streamable HTTP is DISABLED: mcp.path=%q collides with the streamable endpoint, so only the "
      "deprecated 2024-11-05 transport is served. Set mcp.path to %q (or any /sse path) to enable it.",
      s.Path, s.Path + "/sse");
  return true;
}

asio::awaitable<void> handleHealth(http::Request&, http::ResponseWriter& w) {
  w.header().set("Content-Type", "application/json");
  w.write(R"({"status":"ok"})");
  co_return;
}

core::Status Server::ListenAndServe() {
  fillStreamPath();
  if (auto st = validateStreamPath(*this); !st) return st;
  // The owner may have emptied Path after construction; nothing can route it.
  if (Path.empty()) return core::fail("mcp: path must not be empty");
  const bool disabled = warnIfStreamDisabled(*this);
  if (auto st = requireTLSOffLoopback(*this); !st) return st;

  auto pool = std::make_shared<http::WorkerPool>(kDispatchThreads);
  http::Handler handler = tracked(*this, authMiddleware(*this)(routes(*this, !disabled, pool).handler()));
  http::ServerOptions options;
  options.readHeaderTimeout = std::chrono::seconds(10);
  auto httpSrv = std::make_shared<http::Server>(ioContext(), std::move(handler), options);
  auto bound = httpSrv->listen(Addr);
  if (!bound) return core::fail(bound.error());
  // Shutdown may come after this call has returned and the server is gone.
  std::weak_ptr<http::Server> weak = httpSrv;
  auto stop = [weak] {
    if (auto h = weak.lock()) h->shutdown();
  };
  auto stopAccepting = [weak] {
    if (auto h = weak.lock()) h->stopAccepting();
  };
  if (!attachListener(*bound, stop, stopAccepting)) return {};

  core::logf("mcp: listening on %s [%s] (streamable=%s, legacy-sse=%s, protocol=%s)", *bound,
             TLSCertFile.empty() ? "http" : "https", disabled ? std::string("DISABLED") : StreamPath, Path,
             kSupportedRevisions[0]);
  startReaper();

  if (!TLSCertFile.empty()) {
    auto cfg = tlsConfig(*this);
    if (!cfg) return core::fail(cfg.error());
    http::TlsSettings settings = cfg->value_or(http::TlsSettings{});
    settings.certFile = TLSCertFile;
    settings.keyFile = TLSKeyFile;
    if (auto st = httpSrv->enableTls(settings); !st) return st;
  }
  return httpSrv->serve();
}

}  // namespace zonewarden::mcp
