// The response side of a request, whatever protocol carries it. Writes are
// buffered until flush() or the end of the handler; a handler that never
// flushes sends one complete response with a Content-Length, a handler that
// flushes streams the response piecewise.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "core/error.hpp"
#include "http/headers.hpp"

namespace zonewarden::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Response header fields; changes after the header was sent are ignored.
  virtual Headers& header() = 0;
  // The status to send, 200 unless set; ignored once the header was sent.
  virtual void setStatus(int status) = 0;
  virtual bool headerSent() const = 0;

  // Appends to the body. Nothing leaves before flush() or the handler's end.
  virtual void write(std::string_view data) = 0;

  // Whether flush() can send the response piecewise.
  virtual bool canStream() const = 0;
  // Sends the header (once) and everything written since the last flush, and
  // completes when the bytes are handed to the network. One flush at a time.
  // Fails when the client went away, the write limit passed or the
  // connection is closing; the response is then dead and the handler should
  // end.
  virtual boost::asio::awaitable<core::Status> flush() = 0;

  // Time allowed for each later write to complete; zero means no limit. The
  // limit runs only while a write is in progress, never while the handler
  // waits between writes.
  virtual void setWriteTimeout(std::chrono::steady_clock::duration limit) = 0;
};

}  // namespace zonewarden::http

namespace zonewarden::http {

// A plain-text error answer: "Content-Type" "text/plain; charset=utf-8",
// "X-Content-Type-Options" "nosniff", the status, and the text with a line
// feed. Drops a "Content-Length" a handler may have set.
void textError(ResponseWriter& w, int status, std::string_view text);

}  // namespace zonewarden::http
