#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/format.hpp"
#include "http/connection.hpp"
#include "http/listen.hpp"

namespace zonewarden::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(asio::io_context& io, Handler handler, ServerOptions options) : ioc(io) {
    shared.handler = std::move(handler);
    shared.options = options;
  }

  asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor);
  static asio::awaitable<void> sweepLoop(std::weak_ptr<State> weak, std::chrono::steady_clock::duration every);
  void adopt(tcp::socket socket);
  void connectionEnded(detail::Connection* conn);
  void stopIfDrained();  // with mu held
  void closeAcceptors();  // with mu held

  asio::io_context& ioc;
  detail::ServerShared shared;
  std::shared_ptr<const detail::ServerShared> frozen;  // set by start()

  mutable std::mutex mu;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::unordered_map<detail::Connection*, std::weak_ptr<detail::Connection>> conns;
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

}  // namespace

// Every time limit of every connection, in one timer: each connection keeps
// the deadline of its current step in an atomic word, and this loop ends
// the steps that ran past theirs. The limits are thus enforced to within
// one interval, and no operation arms or cancels a timer of its own. Holds
// the server weakly: it ends with the server, or once a shut-down server
// has no connection left.
asio::awaitable<void> Server::State::sweepLoop(std::weak_ptr<State> weak, std::chrono::steady_clock::duration every) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  std::vector<std::shared_ptr<detail::Connection>> due;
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
  if (state_->started) {
    asio::co_spawn(raw->get_executor(), state_->acceptLoop(*raw), asio::detached);
  }
  return text;
}

void Server::start() {
  std::lock_guard lock(state_->mu);
  if (state_->started || state_->closing) return;
  state_->started = true;
  state_->frozen = std::make_shared<const detail::ServerShared>(state_->shared);
  for (auto& a : state_->acceptors) {
    asio::co_spawn(a->get_executor(), state_->acceptLoop(*a), asio::detached);
  }
  asio::co_spawn(state_->ioc, State::sweepLoop(state_, sweepInterval(state_->shared.options)), asio::detached);
}

core::Status Server::serve() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closing || state_->serving) return {};
    state_->serving = true;
    state_->work.emplace(state_->ioc.get_executor());
  }
  start();
  int extra = std::max(0, state_->shared.options.threads - 1);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(extra));
  for (int i = 0; i < extra; ++i) threads.emplace_back([io = &state_->ioc] { io->run(); });
  state_->ioc.run();
  for (auto& t : threads) t.join();
  return {};
}

void Server::shutdown() {
  std::vector<std::shared_ptr<detail::Connection>> open;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closing) return;
    state_->closing = true;
    state_->closeAcceptors();
    for (auto& [raw, weak] : state_->conns) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    state_->stopIfDrained();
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

asio::awaitable<void> Server::State::acceptLoop(tcp::acceptor& acceptor) {
  auto self = shared_from_this();
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    asio::any_io_executor ex = ioc.get_executor();
    if (shared.options.threads > 1) ex = asio::make_strand(ioc);
    auto [ec, socket] = co_await acceptor.async_accept(ex, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      backoff = std::chrono::milliseconds(5);
      adopt(std::move(socket));
      continue;
    }
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    // Out of descriptors or a similar passing shortage: wait, then retry.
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
  std::lock_guard lock(mu);
  if (closing) return;
  std::weak_ptr<State> weak = weak_from_this();
  // The end callback erases under mu, which is held here until the
  // connection is in the table.
  auto conn = detail::startHttp1(std::move(socket), frozen, detail::endpointText(remote),
                                 [weak](detail::Connection* ended) {
                                   if (auto s = weak.lock()) s->connectionEnded(ended);
                                 });
  conns.emplace(conn.get(), conn);
}

void Server::State::connectionEnded(detail::Connection* conn) {
  std::lock_guard lock(mu);
  conns.erase(conn);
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
