// The bytes of one connection as the HTTP/2 session reads and writes them:
// a reader that takes what is there and then waits for more, one writer,
// and a cancel that ends both. TlsByteStream puts it on a TLS socket;
// MemoryByteStream (memory_stream.hpp) keeps it in memory, for tests and
// the fuzz target. Internal to the HTTP layer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

namespace zonewarden::http::detail {

class TlsSocket;

class ByteStream {
 public:
  using error_code = boost::system::error_code;

  virtual ~ByteStream() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  // Reads what can be read without waiting: n > 0 bytes; 0 with no error
  // when nothing is there now (with `wantWrite` set when the stream must
  // write before it can read on); 0 with an error (eof: the peer closed).
  virtual std::size_t readNow(void* data, std::size_t size, error_code& ec, bool& wantWrite) = 0;
  // Completes when readNow may find something (or, with `writable`, when
  // the stream can write). Only after readNow found nothing.
  virtual boost::asio::awaitable<error_code> waitReadable(bool writable) = 0;
  // Writes all of `bytes`. One write at a time.
  virtual boost::asio::awaitable<error_code> write(boost::asio::const_buffer bytes) = 0;
  // Ends the wait and the write in progress, which fail. Any later one may
  // fail as well.
  virtual void cancel() = 0;
};

// A TLS socket whose handshake is done; `socket` outlives it.
class TlsByteStream final : public ByteStream {
 public:
  explicit TlsByteStream(TlsSocket& socket) noexcept : socket_(socket) {}
  boost::asio::any_io_executor executor() override;
  std::size_t readNow(void* data, std::size_t size, error_code& ec, bool& wantWrite) override;
  boost::asio::awaitable<error_code> waitReadable(bool writable) override;
  boost::asio::awaitable<error_code> write(boost::asio::const_buffer bytes) override;
  void cancel() override;

 private:
  TlsSocket& socket_;
};

}  // namespace zonewarden::http::detail
