#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/memory.hpp"
#include "core/limits.hpp"
#include "http/connection.hpp"
#include "http/listen.hpp"

namespace zonewarden::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(asio::io_context& io, Handler handler, ServerOptions options) : ioc(io) {
    shared.handler = std::move(handler);
    shared.options = options;
    descriptors = options.descriptors ? options.descriptors : core::DescriptorQuota::process();
    refusals = options.refusals ? options.refusals : &ownRefusals;
    shared.options.refusals = refusals;
  }

  asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor);
  static asio::awaitable<void> sweepLoop(std::weak_ptr<State> weak, std::chrono::steady_clock::duration every);
  void spawnOwnLoop(asio::awaitable<void> loop, std::string name);
  void spawnAcceptLoop(tcp::acceptor& acceptor);  // with mu held
  void adopt(tcp::socket socket);
  bool makeRoom();  // with mu held
  bool takeUnit();  // with mu held
  void connectionEnded(detail::Connection* conn);
  void shutdown();
  void fail(core::Error why);
  void stopIfDrained();  // with mu held
  void closeAcceptors();  // with mu held

  asio::io_context& ioc;
  detail::ServerShared shared;
  std::shared_ptr<const detail::ServerShared> frozen;  // set by start()

  mutable std::mutex mu;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::unordered_map<detail::Connection*, std::weak_ptr<detail::Connection>> conns;
  std::shared_ptr<core::DescriptorQuota> descriptors;  // one unit per connection in conns
  std::size_t bound = 0;     // on open connections; set by start()
  std::size_t evicting = 0;  // connections evicted and not yet ended
  // Newcomers closed at the bound: counted, a line when a run starts, a
  // summary when it stops (settled by the sweep). The options' refusals,
  // else ownRefusals.
  core::Refusals ownRefusals;
  core::Refusals* refusals = nullptr;
  std::optional<core::Error> failure;
  bool started = false;
  bool closing = false;
  bool serving = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

namespace {

// How often the sweep looks for overdue connections: a quarter of the
// shortest limit, between 10 ms and 250 ms.
std::chrono::steady_clock::duration sweepInterval(const ServerOptions& o) {
  std::chrono::steady_clock::duration shortest = std::chrono::seconds(1);
  for (auto d : {o.readHeaderTimeout, o.idleTimeout, o.writeTimeout, o.bodyReadTimeout, o.tlsHandshakeTimeout}) {
    if (d > d.zero()) shortest = std::min(shortest, d);
  }
  return std::clamp<std::chrono::steady_clock::duration>(shortest / 4, std::chrono::milliseconds(10),
                                                         std::chrono::milliseconds(250));
}

// The largest bound derived from the descriptor limit. A handful of agents
// needs far fewer; what a flood up to the bound takes (about 4 KiB a
// connection) the allocator may keep after it, so the bound is also the
// most memory a flood can leave behind.
constexpr std::size_t kMaxDerivedBound = core::limits::kConnections;

std::size_t derivedBound(const ServerOptions& o, const core::DescriptorQuota& budget) {
  if (o.maxConnections > 0) return o.maxConnections;
  return std::clamp<std::size_t>(budget.connectionBound(), 1, kMaxDerivedBound);
}

std::string exceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

asio::awaitable<bool> detail::handlerFailed(const Handler& handler, Request& req, ResponseWriter& w) {
  std::string failure;
  try {
    co_await handler(req, w);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure.empty()) co_return false;
  core::logf("http: handler for {} {} from {} failed: {}", req.method, req.path, req.remoteAddr, failure);
  co_return true;
}

void detail::spawnLoop(asio::any_io_executor ex, asio::awaitable<void> loop, std::string name,
                       std::function<void(core::Error)> onFailure) {
  asio::co_spawn(std::move(ex), std::move(loop),
                 [name = std::move(name), onFailure = std::move(onFailure)](std::exception_ptr e) {
                   if (!e) return;
                   auto why = core::Error(fmt::format("http: {} failed: {}", name, exceptionText(e)));
                   core::logf("{}; stopping the server", why.message());
                   onFailure(std::move(why));
                 });
}

// Every time limit of every connection, in one timer: each connection keeps
// the deadline of its current step in an atomic word, and this loop ends
// the steps that ran past theirs. The limits are thus enforced to within
// one interval, and no operation arms or cancels a timer of its own. Holds
// the server weakly: it ends with the server, or once a shut-down server
// has no connection left.
asio::awaitable<void> Server::State::sweepLoop(std::weak_ptr<State> weak, std::chrono::steady_clock::duration every) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  std::vector<std::shared_ptr<detail::Connection>> due;
  // What a burst of connections or answers freed goes back to the system
  // once it has been freed, at most once a second.
  core::BurstTrimmer trimmer;
  auto trimmed = std::chrono::steady_clock::now();
  for (;;) {
    tick.expires_after(every);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    auto self = weak.lock();
    if (!self) co_return;
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(self->mu);
      if (self->closing && self->conns.empty()) co_return;
      for (auto& [raw, weakConn] : self->conns) {
        if (!raw->overdue(now)) continue;
        if (auto c = weakConn.lock()) due.push_back(std::move(c));
      }
    }
    for (auto& c : due) c->expire();
    due.clear();
    self->refusals->settle(now);
    if (now - trimmed >= std::chrono::seconds(1)) {
      trimmer.poll();
      trimmed = now;
    }
  }
}

Server::Server(asio::io_context& ioc, Handler handler, ServerOptions options)
    : state_(std::make_shared<State>(ioc, std::move(handler), options)) {}

Server::~Server() { shutdown(); }

core::Status Server::enableTls(const TlsSettings& settings) {
  auto ctx = makeServerTlsContext(settings);
  if (!ctx) return std::unexpected(ctx.error());
  std::lock_guard lock(state_->mu);
  if (state_->started) return core::fail("http: TLS must be enabled before serving starts");
  state_->shared.tls = std::move(*ctx);
  return {};
}

core::Result<std::string> Server::listen(std::string_view hostport) {
  auto bound = detail::openListener(state_->ioc, hostport);
  if (!bound) return std::unexpected(bound.error());
  auto [acceptor, text] = std::move(*bound);
  std::lock_guard lock(state_->mu);
  if (state_->closing) return core::fail("http: server closed");
  tcp::acceptor* raw = acceptor.get();
  state_->acceptors.push_back(std::move(acceptor));
  if (state_->started) state_->spawnAcceptLoop(*raw);
  return text;
}

// The accept loops and the sweep are the server: when one of them fails,
// the server stops with the error (and the service with it) rather than
// look alive while it no longer accepts or enforces its time limits.
void Server::State::spawnOwnLoop(asio::awaitable<void> loop, std::string name) {
  detail::spawnLoop(ioc.get_executor(), std::move(loop), std::move(name), [weak = weak_from_this()](core::Error why) {
    if (auto self = weak.lock()) self->fail(std::move(why));
  });
}

void Server::State::spawnAcceptLoop(tcp::acceptor& acceptor) {
  spawnOwnLoop(acceptLoop(acceptor), "accept loop");
}

void Server::start() {
  std::lock_guard lock(state_->mu);
  if (state_->started || state_->closing) return;
  state_->started = true;
  state_->frozen = std::make_shared<const detail::ServerShared>(state_->shared);
  state_->bound = derivedBound(state_->shared.options, *state_->descriptors);
  for (auto& a : state_->acceptors) state_->spawnAcceptLoop(*a);
  state_->spawnOwnLoop(State::sweepLoop(state_, sweepInterval(state_->shared.options)), "deadline sweep");
}

core::Status Server::serve() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closing || state_->serving) return {};
    state_->serving = true;
    state_->work.emplace(state_->ioc.get_executor());
  }
  start();
  state_->ioc.run();
  std::lock_guard lock(state_->mu);
  if (state_->failure) return std::unexpected(*state_->failure);
  return {};
}

void Server::shutdown() { state_->shutdown(); }

void Server::fail(core::Error why) { state_->fail(std::move(why)); }

void Server::State::fail(core::Error why) {
  {
    std::lock_guard lock(mu);
    if (!failure) failure = std::move(why);
  }
  shutdown();
}

void Server::State::shutdown() {
  std::vector<std::shared_ptr<detail::Connection>> open;
  {
    std::lock_guard lock(mu);
    if (closing) return;
    closing = true;
    closeAcceptors();
    for (auto& [raw, weak] : conns) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    stopIfDrained();
  }
  for (auto& c : open) c->shutdown();
}

void Server::stopAccepting() {
  std::lock_guard lock(state_->mu);
  state_->closeAcceptors();
}

void Server::State::closeAcceptors() {
  for (auto& a : acceptors) {
    asio::post(a->get_executor(), [self = shared_from_this(), acc = a.get()] {
      boost::system::error_code ec;
      acc->close(ec);
    });
  }
}

std::size_t Server::connectionCount() const {
  std::lock_guard lock(state_->mu);
  return state_->conns.size();
}

std::size_t Server::connectionBound() const {
  std::lock_guard lock(state_->mu);
  return state_->bound;
}

asio::awaitable<void> Server::State::acceptLoop(tcp::acceptor& acceptor) {
  auto self = shared_from_this();
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(ioc, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      backoff = std::chrono::milliseconds(5);
      adopt(std::move(socket));
      continue;
    }
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    // Out of descriptors or a similar passing shortage: make room if a
    // connection waits idle, wait, then retry.
    {
      std::lock_guard lock(mu);
      if (makeRoom()) backoff = std::chrono::milliseconds(5);
    }
    asio::steady_timer pause(acceptor.get_executor(), backoff);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
  }
}

void Server::State::adopt(tcp::socket socket) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  socket.set_option(tcp::no_delay(true), ec);
  bool refusing = false;
  {
    std::lock_guard lock(mu);
    if (closing) return;
    if (conns.size() - evicting >= bound && !makeRoom()) {
      // Every connection is busy: the newcomer is closed with its socket.
      refusing = true;
    } else if (!takeUnit()) {
      // Outbound connections hold what is left of the budget and no
      // connection waits idle to make room: the newcomer is closed.
      refusing = true;
    } else {
      std::weak_ptr<State> weak = weak_from_this();
      // The end callback erases under mu, which is held here until the
      // connection is in the table.
      auto conn = detail::startConnection(std::move(socket), frozen, detail::endpointText(remote),
                                          [weak](detail::Connection* ended) {
                                            if (auto s = weak.lock()) s->connectionEnded(ended);
                                          });
      conns.emplace(conn.get(), conn);
    }
  }
  if (refusing) {
    refusals->refused(core::Limit::connections,
                      fmt::format("http: {} connections open and none idle, or no descriptor free; refusing new "
                                  "ones until some close",
                                  bound));
  }
}

// A descriptor unit for a newcomer: a free one, or the unit of an idle
// connection evicted for it, taken before that one has given it back.
bool Server::State::takeUnit() {
  using Use = core::DescriptorQuota::Use;
  if (descriptors->tryTake(1, Use::Connection)) return true;
  if (!makeRoom()) return false;
  descriptors->takeOver(1, Use::Connection);
  return true;
}

// Evicts the connection that has waited longest for its next request,
// preferring those that never had a request admitted. False when none
// waits.
bool Server::State::makeRoom() {
  detail::Connection* pick = nullptr;
  bool pickAdmitted = false;
  std::chrono::steady_clock::rep pickSince = 0;
  for (const auto& [raw, weak] : conns) {
    auto since = raw->waitingSince();
    if (since == 0 || raw->evicted()) continue;
    bool admitted = raw->admitted();
    if (pick == nullptr || (admitted != pickAdmitted ? !admitted : since < pickSince)) {
      pick = raw;
      pickAdmitted = admitted;
      pickSince = since;
    }
  }
  if (pick == nullptr) return false;
  pick->evict();
  ++evicting;
  return true;
}

void Server::State::connectionEnded(detail::Connection* conn) {
  std::lock_guard lock(mu);
  if (conns.erase(conn) > 0) descriptors->give(1, core::DescriptorQuota::Use::Connection);
  if (conn->evicted()) --evicting;
  stopIfDrained();
}

void Server::State::stopIfDrained() {
  if (!closing || !conns.empty()) return;
  if (serving) {
    work.reset();
    ioc.stop();
  }
}

}  // namespace zonewarden::http
