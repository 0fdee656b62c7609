// One MCP session of either transport. A stream coroutine waits on its queue
// and its done signal, each of which wakes it when it fires.
//
// Sessions are created by the server's SessionTable on the server's
// io_context, and must not outlive it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <string>

#include "mcp/event_queue.hpp"
#include "mcp/sessions.hpp"

namespace zonewarden::mcp {

struct Session {
  // Raised by closing: every waiting and later receive completes with
  // boost::asio::experimental::error::channel_closed.
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // A stream that never reads holds at most this much of the server's
  // memory: 32 messages, and no more than 4 MiB of them.
  static constexpr std::size_t kQueueSize = 32;
  static constexpr std::size_t kQueueBytes = 4 * 1024 * 1024;

  Session(const boost::asio::any_io_executor& ex, std::string id, std::string proto, bool legacy,
          std::string identity);

  // Producers never wait: a message that finds the queue full, by count or
  // by bytes, is dropped (false).
  bool push(std::string message) { return events.trySend(std::move(message)); }
  bool isDone() const { return !done.is_open(); }

  const std::string id;
  const std::string proto;
  // The identity string of the agent that created the session.
  const std::string identity;
  // Encoded JSON-RPC messages for the session's stream, one reader.
  EventQueue events;
  Signal done;
  Clock::time_point lastSeen;  // guarded by the table's lock
  std::atomic<bool> streaming{false};
  const bool legacy;
};

}  // namespace zonewarden::mcp
