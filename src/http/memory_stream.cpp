#include "http/memory_stream.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

namespace zonewarden::http::detail {

namespace asio = boost::asio;

MemoryByteStream::MemoryByteStream(asio::any_io_executor ex)
    : wake_(std::move(ex), asio::steady_timer::clock_type::time_point::max()) {}

void MemoryByteStream::feed(std::string_view bytes) {
  in_.append(bytes);
  wake_.cancel();
}

void MemoryByteStream::closeInput() {
  inClosed_ = true;
  wake_.cancel();
}

std::size_t MemoryByteStream::readNow(void* data, std::size_t size, error_code& ec, bool& wantWrite) {
  wantWrite = false;
  const std::size_t n = std::min(size, in_.size() - inOff_);
  if (n == 0) {
    if (inClosed_) ec = asio::error::eof;
    return 0;
  }
  std::memcpy(data, in_.data() + inOff_, n);
  inOff_ += n;
  if (inOff_ == in_.size()) {
    in_.clear();
    inOff_ = 0;
  }
  return n;
}

asio::awaitable<ByteStream::error_code> MemoryByteStream::waitReadable(bool) {
  aborted_ = false;
  while (!readable() && !aborted_) {
    waiting_ = true;
    wake_.expires_at(asio::steady_timer::clock_type::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    waiting_ = false;
  }
  co_return aborted_ ? error_code(asio::error::operation_aborted) : error_code();
}

asio::awaitable<ByteStream::error_code> MemoryByteStream::write(asio::const_buffer bytes) {
  out_.append(static_cast<const char*>(bytes.data()), bytes.size());
  co_await asio::post(executor(), asio::use_awaitable);
  co_return error_code();
}

void MemoryByteStream::cancel() {
  if (!waiting_) return;
  aborted_ = true;
  wake_.cancel();
}

}  // namespace zonewarden::http::detail
