#include "mcp/listen.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <vector>

#include "core/format.hpp"
#include "core/log.hpp"
#include "http/body_budget.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "mcp/admission.hpp"
#include "mcp/call_pool.hpp"
#include "mcp/legacy_sse.hpp"
#include "mcp/replies.hpp"
#include "mcp/server.hpp"
#include "mcp/streamable.hpp"
#include "mcp/transport_checks.hpp"
#include "mcp/transport_security.hpp"
#include "metrics/metrics.hpp"

namespace zonewarden::mcp {

namespace asio = boost::asio;

namespace {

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

using PoolPtr = std::shared_ptr<CallPool>;

// A positive setting, or the default for 0 (and for a negative one).
std::size_t orDefault(std::int64_t setting, std::size_t fallback) {
  return setting > 0 ? static_cast<std::size_t>(setting) : fallback;
}

// The MCP routes; each handler gets the context admission built.
Routes routes(Server& s, bool streamable, const PoolPtr& pool) {
  Routes r;
  using Ctx = const RequestContext&;
  using Req = http::Request&;
  using Res = http::ResponseWriter&;
  if (streamable) {
    r.handle("POST", s.StreamPath,
             [&s, pool](Ctx ctx, Req q, Res w) { return handleStreamPost(s, *pool, ctx, q, w); });
    r.handle("GET", s.StreamPath, [&s](Ctx ctx, Req q, Res w) { return handleStreamGet(s, ctx, q, w); });
    r.handle("DELETE", s.StreamPath, [&s](Ctx ctx, Req q, Res w) { return handleStreamDelete(s, ctx, q, w); });
  }
  auto message = [&s, pool](Ctx ctx, Req q, Res w) { return handleMessage(s, *pool, ctx, q, w); };
  r.handle("GET", s.Path, [&s](Ctx ctx, Req q, Res w) { return handleSSE(s, ctx, q, w); });
  r.handle("POST", s.messagePath(), message);
  r.handle("POST", s.Path, message);
  return r;
}

// Outermost: counts the requests being handled, so that a drain knows when
// the last has finished, and refuses those that arrive once it has begun.
http::Handler tracked(Listener& l, http::Handler inner) {
  return [&l, inner = std::move(inner)](http::Request& r, http::ResponseWriter& w) -> asio::awaitable<void> {
    if (!l.enterRequest()) {
      w.header().set("Retry-After", "5");
      co_return httpErr(w, 503, "shutting down; retry shortly");
    }
    struct Leave {
      Listener& l;
      ~Leave() { l.leaveRequest(); }
    } leave{l};
    co_await inner(r, w);
  };
}

}  // namespace

core::Status validateMuxPath(std::string_view name, std::string_view value) {
  if (value.empty()) return {};
  if (!value.starts_with('/'))
    return core::fail(fmt::format("mcp: {} {} must begin with /", name, core::quoted(value)));
  if (value.find_first_of(" \t") != value.npos)
    return core::fail(fmt::format("mcp: {} {} must not contain whitespace", name, core::quoted(value)));
  if (value.find_first_of("{}") != value.npos)
    return core::fail(fmt::format("mcp: {} {} must not contain wildcard braces", name, core::quoted(value)));
  if (value == "/") return core::fail(fmt::format("mcp: {} must not be {}", name, core::quoted(value)));
  if (value.ends_with('/'))
    return core::fail(
        fmt::format("mcp: {} {} must not end in / (it would match every subpath)", name, core::quoted(value)));
  if (!cleanPath(value))
    return core::fail(fmt::format("mcp: {} {} is not a clean path (e.g. contains // or .)", name, core::quoted(value)));
  return {};
}

core::Status validateStreamPath(const Server& s) {
  if (auto st = validateMuxPath("streamPath", s.StreamPath); !st) return st;
  if (auto st = validateMuxPath("path", s.Path); !st) return st;
  if (s.Path == kHealthPath)
    return core::fail(fmt::format("mcp: path {} collides with the health endpoint", core::quoted(s.Path)));
  if (s.StreamPath.empty()) return {};
  if (s.StreamPath == s.messagePath())
    return core::fail(
        fmt::format("mcp: streamPath {} collides with the legacy message endpoint", core::quoted(s.StreamPath)));
  if (s.StreamPath == kHealthPath)
    return core::fail(fmt::format("mcp: streamPath {} collides with the health endpoint", core::quoted(s.StreamPath)));
  return {};
}

bool warnIfStreamDisabled(const Server& s) {
  if (s.StreamPath != s.Path) return false;
  core::logf(
      "mcp: WARNING streamable HTTP is DISABLED: mcp.path={} collides with the streamable endpoint, so only the "
      "deprecated 2024-11-05 transport is served. Set mcp.path to {} (or any /sse path) to enable it.",
      core::quoted(s.Path), core::quoted(s.Path + "/sse"));
  return true;
}

asio::awaitable<void> handleHealth(http::Request&, http::ResponseWriter& w) {
  w.header().set("Content-Type", "application/json");
  w.write(R"({"status":"ok"})");
  co_return;
}

core::Status Listener::serve() {
  fillStreamPath();
  if (auto st = validateStreamPath(s_); !st) return st;
  // The owner may have emptied Path after construction; nothing can route it.
  if (s_.Path.empty()) return core::fail("mcp: path must not be empty");
  const bool disabled = warnIfStreamDisabled(s_);
  if (auto st = requireTLSOffLoopback(s_); !st) return st;

  // The pool lives as long as the HTTP server's handler, which holds it;
  // the HTTP server goes when this call returns, after every connection.
  ShareLimits limits;
  if (s_.MaxCallsPerAgent > 0) limits.perAgent = static_cast<std::size_t>(s_.MaxCallsPerAgent);
  if (s_.MaxQueuedCallsPerAgent > 0) limits.queuedPerAgent = static_cast<std::size_t>(s_.MaxQueuedCallsPerAgent);
  if (s_.QueueWait.count() > 0) {
    limits.queueWait = std::chrono::ceil<std::chrono::milliseconds>(s_.QueueWait);
  }
  auto pool = std::make_shared<CallPool>(http::WorkerLimits{}, limits);
  s_.bodyBudget().setLimits(orDefault(s_.MaxBodyBytesTotal, kDefaultBodyBytesTotal),
                            orDefault(s_.MaxBodyBytesPerAgent, kDefaultBodyBytesPerAgent));
  http::Router open;
  open.handle("GET", kHealthPath, handleHealth);
  http::Handler handler = tracked(*this, authMiddleware(s_, routes(s_, !disabled, pool), open.handler()));
  http::ServerOptions options;
  options.readHeaderTimeout = std::chrono::seconds(10);
  options.maxUnsentBytes = orDefault(s_.MaxUnsentBytesPerConnection, kDefaultUnsentBytesPerConnection);
  if (s_.Metrics) {
    options.metrics = &s_.Metrics->http();
    s_.refusals().onRefused = [m = s_.Metrics](core::Limit l) { m->refusals().refused(l); };
  }
  options.refusals = &s_.refusals();
  auto httpSrv = std::make_shared<http::Server>(io_, std::move(handler), options);
  auto bound = httpSrv->listen(s_.Addr);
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

  core::logf("mcp: listening on {} [{}] (streamable={}, legacy-sse={}, protocol={})", *bound,
             s_.TLSCertFile.empty() ? "http" : "https", disabled ? std::string("DISABLED") : s_.StreamPath, s_.Path,
             kSupportedRevisions[0]);
  sessions_.startReaper();

  if (!s_.TLSCertFile.empty()) {
    auto cfg = tlsConfig(s_);
    if (!cfg) return core::fail(cfg.error());
    // A secret file, examined before TLS reads it (a lone certificate
    // fails on loading its key, as before).
    if (!s_.TLSKeyFile.empty()) {
      if (auto st = checkTLSKey(s_.TLSKeyFile); !st) return st;
    }
    http::TlsSettings settings = cfg->value_or(http::TlsSettings{});
    settings.certFile = s_.TLSCertFile;
    settings.keyFile = s_.TLSKeyFile;
    if (auto st = httpSrv->enableTls(settings); !st) return st;
  }
  return httpSrv->serve();
}

void Listener::shutdown() {
  std::function<void()> stop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    stop = std::move(stopServing_);
    stopServing_ = nullptr;
  }
  if (stop) stop();
}

void Listener::drain(std::chrono::nanoseconds grace) {
  std::function<void()> stopAccepting;
  bool serving = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || draining_.load()) return;
    draining_.store(true);
    stopAccepting = std::move(stopAccepting_);
    serving = stopServing_ != nullptr;
  }
  // Every stream ends with its session; nothing can mint a new one now.
  sessions_.endAll();
  if (stopAccepting) stopAccepting();
  if (!serving) {
    // Not serving (yet): a later attachListener sees draining_ and refuses.
    (void)s_.Shutdown();
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(io_, grace);
  timer->async_wait([this, timer, grace](boost::system::error_code ec) {
    if (ec || closed()) return;
    core::logf("mcp: {} request(s) still running after {}ms; cancelling them", inFlight_.load(),
               std::chrono::duration_cast<std::chrono::milliseconds>(grace).count());
    (void)s_.Shutdown();
  });
  // The last request to leave finishes the drain when there is one.
  if (inFlight_.load() == 0) (void)s_.Shutdown();
}

bool Listener::enterRequest() noexcept {
  inFlight_.fetch_add(1);
  // Against drain, which raises draining_ before it reads inFlight_: either
  // it sees this request, or this request sees draining_ (both seq_cst).
  if (!draining_.load()) return true;
  leaveRequest();
  return false;
}

void Listener::leaveRequest() noexcept {
  if (inFlight_.fetch_sub(1) == 1 && draining_.load()) (void)s_.Shutdown();
}

bool Listener::attachListener(std::string boundAddr, std::function<void()> stopServing,
                              std::function<void()> stopAccepting) {
  std::lock_guard lock(mu_);
  if (closed_ || draining_.load()) return false;
  boundAddr_ = std::move(boundAddr);
  stopServing_ = std::move(stopServing);
  stopAccepting_ = std::move(stopAccepting);
  return true;
}

void Listener::fillStreamPath() {
  std::lock_guard lock(mu_);
  if (s_.StreamPath.empty()) s_.StreamPath = defaultStreamPath(s_.Path);
}

bool Listener::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::string Listener::boundAddr() const {
  std::lock_guard lock(mu_);
  return boundAddr_;
}

bool Listener::streamEnabled() const {
  std::lock_guard lock(mu_);
  const std::string sp = s_.StreamPath.empty() ? defaultStreamPath(s_.Path) : s_.StreamPath;
  return sp != s_.Path;
}

}  // namespace zonewarden::mcp
