#include "http/byte_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/tls_socket.hpp"

namespace zonewarden::http::detail {

namespace asio = boost::asio;

asio::any_io_executor TlsByteStream::executor() { return socket_.get_executor(); }

std::size_t TlsByteStream::readNow(void* data, std::size_t size, error_code& ec, bool& wantWrite) {
  return socket_.readNow(data, size, ec, wantWrite);
}

asio::awaitable<ByteStream::error_code> TlsByteStream::waitReadable(bool writable) {
  auto [ec] = co_await socket_.async_wait_readable(writable, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<ByteStream::error_code> TlsByteStream::write(asio::const_buffer bytes) {
  auto [ec, n] = co_await asio::async_write(socket_, bytes, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

void TlsByteStream::cancel() {
  error_code ignored;
  socket_.next_layer().cancel(ignored);
}

}  // namespace zonewarden::http::detail
