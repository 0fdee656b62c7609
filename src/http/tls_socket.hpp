// The server side of a TLS connection straight on its socket: OpenSSL reads
// and writes the non-blocking descriptor itself (through a small BIO that
// sends with MSG_NOSIGNAL), and Asio waits for the socket to become
// readable or writable when an attempt would block. OpenSSL gives back its
// record buffers whenever they are empty (SSL_MODE_RELEASE_BUFFERS), so an
// idle connection costs the SSL object and nothing more, where
// asio::ssl::stream keeps two 17 KiB buffers and a 34 KiB BIO pair per
// connection.
//
// Meets Asio's AsyncReadStream and AsyncWriteStream, so Beast and
// asio::async_write work on it. One read and one write may be in progress
// at once, on the socket's executor; completions never run inside the
// initiating call.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <memory>

namespace zonewarden::http::detail {

class TlsSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using error_code = boost::system::error_code;

  // `ctx` is a server context; the socket becomes non-blocking.
  TlsSocket(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx);
  TlsSocket(TlsSocket&&) noexcept = default;
  TlsSocket& operator=(TlsSocket&&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& next_layer() noexcept { return socket_; }
  SSL* native_handle() const noexcept { return ssl_.get(); }

  // What an attempt came to: done (with a byte count), or a wait for the
  // socket before the same attempt again, or a failure.
  enum class Step { Done, WantRead, WantWrite, Failed };

  // The server handshake. Signature void(error_code).
  template <class Token>
  auto async_handshake(Token&& token) {
    return run<void(error_code)>([this](std::size_t&, error_code& ec) { return handshakeStep(ec); },
                                 std::forward<Token>(token));
  }

  // Sends close_notify; does not wait for the client's. void(error_code).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return run<void(error_code)>([this](std::size_t&, error_code& ec) { return shutdownStep(ec); },
                                 std::forward<Token>(token));
  }

  // Reads into the first non-empty buffer. void(error_code, size_t); eof
  // when the client has closed.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer b = firstNonEmpty(buffers);
    return run<void(error_code, std::size_t)>(
        [this, b](std::size_t& n, error_code& ec) { return readStep(b.data(), b.size(), n, ec); },
        std::forward<Token>(token));
  }

  // Writes up to one TLS record from the buffers. void(error_code, size_t).
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return run<void(error_code, std::size_t)>(
        [this, buffers](std::size_t& n, error_code& ec) {
          // Gathered into one record: the same bytes at every attempt, as
          // OpenSSL requires of a write it asked to repeat.
          std::size_t len = boost::asio::buffer_copy(boost::asio::buffer(scratch()), buffers);
          return writeStep(scratch().data(), len, n, ec);
        },
        std::forward<Token>(token));
  }

  // For a reader that drains what is there with readNow and then waits:
  // completes when OpenSSL holds bytes or the socket is readable (or, with
  // `writable`, writable: OpenSSL asked to write before it can read on).
  // void(error_code). Only after readNow found nothing: the socket signals
  // bytes that arrive, not bytes already waiting.
  template <class Token>
  auto async_wait_readable(bool writable, Token&& token) {
    return run<void(error_code)>(
        [this, writable, waited = false](std::size_t&, error_code&) mutable {
          if (waited || SSL_has_pending(ssl_.get()) != 0) return Step::Done;
          waited = true;
          return writable ? Step::WantWrite : Step::WantRead;
        },
        std::forward<Token>(token));
  }

  // Reads what can be read without waiting: n > 0 bytes; 0 with no error
  // when nothing is there now (with `wantWrite` set when OpenSSL must
  // write first); 0 with an error (eof when the client closed) otherwise.
  std::size_t readNow(void* data, std::size_t size, error_code& ec, bool& wantWrite);

 private:
  struct SslFree {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
  };
  static constexpr std::size_t kRecord = 16 * 1024;
  // One record's worth of gathered output, shared by every connection of
  // the thread: a write step copies into it and hands it to OpenSSL at once.
  static std::array<char, kRecord>& scratch();

  template <class Buffers>
  static boost::asio::mutable_buffer firstNonEmpty(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }

  Step handshakeStep(error_code& ec);
  Step shutdownStep(error_code& ec);
  Step readStep(void* data, std::size_t size, std::size_t& n, error_code& ec);
  Step writeStep(const void* data, std::size_t size, std::size_t& n, error_code& ec);
  // A read or write of `size` bytes through `call` (SSL_read_ex or
  // SSL_write_ex, which sets n).
  template <class Call>
  Step transferStep(std::size_t size, std::size_t& n, error_code& ec, Call call);
  // Turns an OpenSSL result into a step.
  Step classify(int ret, error_code& ec);

  // Runs `attempt` until it is done or fails, waiting on the socket as it
  // asks. A result available at once is posted, never delivered inline.
  template <class Signature, class Attempt, class Token>
  auto run(Attempt attempt, Token&& token) {
    return boost::asio::async_compose<Token, Signature>(Op<Signature, Attempt>{*this, std::move(attempt)}, token,
                                                        socket_);
  }

  template <class Signature, class Attempt>
  struct Op {
    TlsSocket& s;
    Attempt attempt;
    bool started = false;
    bool finishing = false;
    std::size_t n = 0;
    error_code result;

    template <class Self>
    void operator()(Self& self, error_code waitError = {}) {
      if (finishing) return finish(self);
      const bool first = !started;
      started = true;
      if (waitError) {
        result = waitError;
        return finish(self);
      }
      switch (attempt(n, result)) {
        case Step::WantRead:
          return s.socket_.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(self));
        case Step::WantWrite:
          return s.socket_.async_wait(boost::asio::ip::tcp::socket::wait_write, std::move(self));
        case Step::Done:
        case Step::Failed:
          if (!first) return finish(self);
          finishing = true;
          return boost::asio::post(s.socket_.get_executor(), std::move(self));
      }
    }

    template <class Self>
    void finish(Self& self) {
      if constexpr (std::is_same_v<Signature, void(error_code)>) {
        self.complete(result);
      } else {
        self.complete(result, n);
      }
    }
  };

  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace zonewarden::http::detail
