// A bounded queue of encoded messages with one reader, whose wait can be
// raced against timers and other signals with awaitable_operators (||).
//
// The reader waits for readiness and then takes messages with tryReceive,
// so a wait that loses a race never carries a message away with it: a
// value-carrying receive that completes just as a timer wins would be
// discarded by the race. (Boost 1.81's concurrent_channel has that problem,
// and also refuses try_send on a buffered channel after a cancelled receive
// until the next receive starts.)
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zonewarden::mcp {

class EventQueue {
 public:
  using Signature = void(boost::system::error_code);

  // At most `capacity` messages and `maxBytes` bytes of them at once.
  EventQueue(boost::asio::any_io_executor ex, std::size_t capacity, std::size_t maxBytes);
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Never waits: buffers the message and wakes the reader; false (message
  // dropped) when the buffer is full, by count or by bytes (a message larger
  // than maxBytes never fits). Safe from any thread.
  bool trySend(std::string message);
  // The oldest message, if any.
  std::optional<std::string> tryReceive();
  std::size_t size() const;
  // Bytes of the messages waiting.
  std::size_t bytes() const;

  // Completes once a message is waiting (at once if one is already), with
  // operation_aborted when cancelled (any cancellation type), or with
  // already_started while another wait is pending. Takes nothing.
  template <typename Token>
  auto asyncWait(Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler) { start(boost::asio::any_completion_handler<Signature>(std::move(handler))); },
        token);
  }

 private:
  struct State;
  void start(boost::asio::any_completion_handler<Signature> handler);

  std::shared_ptr<State> state_;
};

}  // namespace zonewarden::mcp
