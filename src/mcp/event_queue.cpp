#include "mcp/event_queue.hpp"

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace zonewarden::mcp {

namespace asio = boost::asio;
using Handler = asio::any_completion_handler<EventQueue::Signature>;

namespace {

// A pending wait and the work it holds on its executor, so that the context
// does not run out of work while a reader waits. Only ever move-constructed:
// Boost 1.81's any_completion_handler move assignment wraps its source
// instead of taking it over.
struct Waiter {
  Waiter(Handler handler, asio::any_completion_executor w) : h(std::move(handler)), work(std::move(w)) {}
  Waiter(Waiter&&) = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(Waiter&&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  Handler h;
  asio::any_completion_executor work;
};

// Moves the pending wait (if any) from `from` into the empty `to`.
void moveWaiter(std::optional<Waiter>& from, std::optional<Waiter>& to) {
  if (!from) return;
  to.emplace(std::move(*from));
  from.reset();
}

// Never inline: a producer must not run the reader's code on its own thread.
// The hop through the queue's executor gives that guarantee (the handler's
// executor cannot promise never to block); the handler then runs on its own.
void complete(Waiter w, const asio::any_io_executor& queueEx, boost::system::error_code ec) {
  asio::post(queueEx, [w = std::move(w), ec]() mutable {
    auto work = w.work;
    work.execute([h = std::move(w.h), ec]() mutable { std::move(h)(ec); });
  });
}

}  // namespace

struct EventQueue::State {
  asio::any_io_executor ex;
  std::size_t capacity = 0;
  std::size_t maxBytes = 0;
  std::size_t bytes = 0;  // of the messages in items
  mutable std::mutex mu;
  std::deque<std::string> items;
  std::optional<Waiter> waiter;  // the one pending wait
  std::uint64_t waitKey = 0;     // tells a stale cancellation from a live one
};

EventQueue::EventQueue(asio::any_io_executor ex, std::size_t capacity, std::size_t maxBytes)
    : state_(std::make_shared<State>()) {
  state_->ex = std::move(ex);
  state_->capacity = capacity;
  state_->maxBytes = maxBytes;
}

EventQueue::~EventQueue() {
  std::optional<Waiter> w;
  {
    std::lock_guard lock(state_->mu);
    moveWaiter(state_->waiter, w);
  }
  if (w) complete(std::move(*w), state_->ex, asio::error::operation_aborted);
}

bool EventQueue::trySend(std::string message) {
  std::optional<Waiter> w;
  {
    std::lock_guard lock(state_->mu);
    auto& st = *state_;
    if (st.items.size() >= st.capacity || message.size() > st.maxBytes - st.bytes) return false;
    st.bytes += message.size();
    st.items.push_back(std::move(message));
    moveWaiter(state_->waiter, w);
  }
  if (w) complete(std::move(*w), state_->ex, {});
  return true;
}

std::optional<std::string> EventQueue::tryReceive() {
  std::lock_guard lock(state_->mu);
  if (state_->items.empty()) return std::nullopt;
  std::string m = std::move(state_->items.front());
  state_->items.pop_front();
  state_->bytes -= m.size();
  return m;
}

std::size_t EventQueue::size() const {
  std::lock_guard lock(state_->mu);
  return state_->items.size();
}

std::size_t EventQueue::bytes() const {
  std::lock_guard lock(state_->mu);
  return state_->bytes;
}

void EventQueue::start(Handler handler) {
  asio::any_completion_executor work =
      asio::prefer(asio::get_associated_executor(handler, state_->ex), asio::execution::outstanding_work.tracked);
  std::unique_lock lock(state_->mu);
  if (!state_->items.empty() || state_->waiter) {
    auto ec = state_->items.empty() ? asio::error::already_started : boost::system::error_code();
    lock.unlock();
    return complete(Waiter(std::move(handler), std::move(work)), state_->ex, ec);
  }
  const auto key = ++state_->waitKey;
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    // The slot may outlive the queue: hold the state weakly.
    slot.assign([weak = std::weak_ptr<State>(state_), key](asio::cancellation_type) {
      auto st = weak.lock();
      if (!st) return;
      std::optional<Waiter> w;
      {
        std::lock_guard lock(st->mu);
        if (st->waitKey == key) moveWaiter(st->waiter, w);
      }
      if (w) complete(std::move(*w), st->ex, asio::error::operation_aborted);
    });
  }
  state_->waiter.emplace(std::move(handler), std::move(work));
}

}  // namespace zonewarden::mcp
