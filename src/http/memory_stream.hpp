// A ByteStream in memory: the peer's bytes are fed to it, what the session
// writes is kept. For tests and the fuzz target, on one executor.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <string>
#include <string_view>

#include "http/byte_stream.hpp"

namespace zonewarden::http::detail {

class MemoryByteStream final : public ByteStream {
 public:
  explicit MemoryByteStream(boost::asio::any_io_executor ex);

  // The peer's side: bytes it sends, the end of what it sends (eof once
  // the rest is read), everything written to it so far.
  void feed(std::string_view bytes);
  void closeInput();
  const std::string& output() const noexcept { return out_; }

  boost::asio::any_io_executor executor() override { return wake_.get_executor(); }
  std::size_t readNow(void* data, std::size_t size, error_code& ec, bool& wantWrite) override;
  boost::asio::awaitable<error_code> waitReadable(bool writable) override;
  // Completes on a later turn of the executor, as a socket's would.
  boost::asio::awaitable<error_code> write(boost::asio::const_buffer bytes) override;
  void cancel() override;

 private:
  bool readable() const noexcept { return inOff_ < in_.size() || inClosed_; }

  std::string in_;
  std::size_t inOff_ = 0;
  bool inClosed_ = false;
  std::string out_;
  boost::asio::steady_timer wake_;  // a reader's wait, cancelled to end it
  bool waiting_ = false;
  bool aborted_ = false;  // cancel() ended the wait in progress
};

}  // namespace zonewarden::http::detail
