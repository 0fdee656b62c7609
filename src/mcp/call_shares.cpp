#include "mcp/call_shares.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zonewarden::mcp {

namespace asio = boost::asio;

// A queued call: its timer expires at the end of its wait; granting the
// slot or the call's cancellation cancels it sooner.
struct CallShares::Waiter {
  Waiter(const asio::any_io_executor& ex, asio::steady_timer::duration wait) : wake(ex, wait) {}
  asio::steady_timer wake;
  bool granted = false;
};

CallShares::CallShares(std::size_t total, std::size_t perAgent, std::size_t queuedPerAgent,
                       std::chrono::steady_clock::duration maxWait)
    : total_(std::max<std::size_t>(total, 1)),
      kept_(total_ / 16),
      perAgent_(std::clamp<std::size_t>(perAgent, 1, total_)),
      queuedPerAgent_(queuedPerAgent),
      maxWait_(maxWait) {}

CallShares::~CallShares() = default;

CallShares::Grant::~Grant() {
  if (shares_ != nullptr) shares_->release(agent_);
}

asio::awaitable<std::expected<CallShares::Grant, CallShares::Denied>> CallShares::acquire(std::string agent,
                                                                                          core::CancelToken cancel) {
  if (cancel.cancelled()) co_return std::unexpected(Denied::cancelled);
  Agent& a = agents_[agent];
  const std::size_t cap = a.running == 0 && a.waiting.empty() ? total_ : busyCap();
  if (running_ < cap && a.running < perAgent_ && a.waiting.empty()) {
    ++a.running;
    ++running_;
    co_return Grant(this, std::move(agent));
  }
  if (a.waiting.size() >= queuedPerAgent_) {
    forgetIfIdle(agent);
    co_return std::unexpected(Denied::queueFull);
  }
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>(ex, maxWait_);
  a.waiting.push_back(w);
  ++queued_;
  if (!a.inRing) {
    a.inRing = true;
    ring_.push_back(agent);
  }
  // The cancellation may fire on any thread; the timer is touched on ours.
  auto reg = cancel.onCancel([w, ex] { asio::post(ex, [w] { w->wake.cancel(); }); });
  co_await w->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  reg.reset();
  if (w->granted) {
    Grant slot(this, std::move(agent));
    if (cancel.cancelled()) co_return std::unexpected(Denied::cancelled);  // the slot goes to the next
    co_return slot;
  }
  // Cancelled or out of time while queued: out of the queue (the agent
  // entry outlives the wait, since its queue held this call).
  auto& q = agents_[agent].waiting;
  q.erase(std::find(q.begin(), q.end(), w));
  --queued_;
  forgetIfIdle(agent);
  co_return std::unexpected(cancel.cancelled() ? Denied::cancelled : Denied::timedOut);
}

void CallShares::release(const std::string& agent) {
  auto it = agents_.find(agent);
  if (it != agents_.end()) --it->second.running;
  --running_;
  forgetIfIdle(agent);
  grantWaiting();
}

// Hands free slots to the queued calls, one agent after the other.
void CallShares::grantWaiting() {
  std::size_t tries = ring_.size();
  while (running_ < busyCap() && tries > 0 && !ring_.empty()) {
    std::string key = std::move(ring_.front());
    ring_.pop_front();
    Agent& a = agents_[key];
    if (a.waiting.empty()) {
      a.inRing = false;
      forgetIfIdle(key);
      --tries;
      continue;
    }
    if (a.running >= perAgent_) {  // its own share is full: it waits its turn
      ring_.push_back(std::move(key));
      --tries;
      continue;
    }
    auto w = std::move(a.waiting.front());
    a.waiting.pop_front();
    --queued_;
    w->granted = true;
    w->wake.cancel();
    ++a.running;
    ++running_;
    if (a.waiting.empty()) {
      a.inRing = false;
    } else {
      ring_.push_back(std::move(key));
    }
    tries = ring_.size();
  }
}

void CallShares::forgetIfIdle(const std::string& agent) {
  auto it = agents_.find(agent);
  if (it != agents_.end() && it->second.running == 0 && it->second.waiting.empty() && !it->second.inRing) {
    agents_.erase(it);
  }
}

CallShares::Stats CallShares::stats() const { return {running_, queued_}; }

CallShares::Stats CallShares::stats(std::string_view agent) const {
  auto it = agents_.find(std::string(agent));
  if (it == agents_.end()) return {};
  return {it->second.running, it->second.waiting.size()};
}

}  // namespace zonewarden::mcp
