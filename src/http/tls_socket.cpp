/*
 * Holds the non-blocking attempts behind TlsSocket's asynchronous operations. A custom BIO lets
 * OpenSSL call send and recv on the socket's descriptor directly, and it flags a retry when the
 * descriptor would block. Each step makes one OpenSSL call, and classify turns its result into
 * Done, a wait for the socket, or Failed with an error code.
 */
#include "http/tls_socket.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>

namespace zonewarden::http::detail {

namespace {

// A socket BIO that sends with MSG_NOSIGNAL: a client that has gone away
// must not raise SIGPIPE in a process that kept its default action.
int fdOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

// These errno values set the BIO's retry flag, which OpenSSL reports as WANT_READ or WANT_WRITE
// instead of a failure. Any other error stays in errno for classify.
bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int bioWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(fdOf(bio), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && retryable(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(fdOf(bio), data, static_cast<std::size_t>(len), 0);
  if (n < 0 && retryable(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// Only flush succeeds, and it does nothing because nothing is buffered here; every other control
// request reports 0.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  // Built once per process. If BIO_meth_new fails, the method stays null and every TlsSocket then
  // fails its operations.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zonewarden socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

}  // namespace

TlsSocket::TlsSocket(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx)
    : socket_(std::move(socket)), ssl_(SSL_new(ctx)) {
  error_code ec;
  // The BIO calls send and recv itself, so a blocking descriptor would stall the io_context
  // thread.
  socket_.non_blocking(true, ec);
  const BIO_METHOD* method = socketMethod();
  if (!ssl_ || method == nullptr || ec) {
    ssl_.reset();  // every operation fails
    return;
  }
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    ssl_.reset();
    return;
  }
  // The descriptor travels as the BIO's data pointer, and fdOf casts it back. SSL_set_bio hands
  // the one BIO to both directions and to the SSL object, which frees it.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket_.native_handle())));
  SSL_set_bio(ssl_.get(), bio, bio);
  // With partial writes, SSL_write_ex finishes after one record. A moving write buffer lets a
  // repeated write come from another address, as long as the bytes are the same.
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                               SSL_MODE_RELEASE_BUFFERS);
  SSL_set_accept_state(ssl_.get());
}

std::array<char, TlsSocket::kRecord>& TlsSocket::scratch() {
  thread_local std::array<char, kRecord> buffer;
  return buffer;
}

TlsSocket::Step TlsSocket::classify(int ret, error_code& ec) {
  const int err = SSL_get_error(ssl_.get(), ret);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return Step::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return Step::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      ec = boost::asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      // The peer closed without close_notify, or the socket failed.
      ec = errno != 0 && ERR_peek_error() == 0 ? error_code(errno, boost::system::system_category())
                                               : error_code(boost::asio::error::eof);
      break;
    default: {
      unsigned long code = ERR_get_error();
      ec = code != 0 ? error_code(static_cast<int>(code), boost::asio::error::get_ssl_category())
                     : error_code(boost::asio::ssl::error::unspecified_system_error);
    }
  }
  // OpenSSL's error queue is per thread and shared by every connection on that thread, so it is
  // emptied before the next attempt.
  ERR_clear_error();
  return Step::Failed;
}

TlsSocket::Step TlsSocket::handshakeStep(error_code& ec) {
  if (!ssl_) {
    ec = boost::asio::error::no_memory;
    return Step::Failed;
  }
  // errno is cleared first so that classify cannot mistake a stale value for this call's socket
  // error.
  errno = 0;
  int ret = SSL_do_handshake(ssl_.get());
  return ret == 1 ? Step::Done : classify(ret, ec);
}

TlsSocket::Step TlsSocket::shutdownStep(error_code& ec) {
  if (!ssl_) return Step::Done;
  errno = 0;
  int ret = SSL_shutdown(ssl_.get());
  if (ret >= 0) return Step::Done;  // 0: ours is sent; the client's is not awaited
  Step step = classify(ret, ec);
  // WantRead would mean waiting for the client's close_notify, which is not awaited, so it counts
  // as done.
  return step == Step::WantRead ? Step::Done : step;
}

template <class Call>
TlsSocket::Step TlsSocket::transferStep(std::size_t size, std::size_t& n, error_code& ec, Call call) {
  n = 0;
  if (!ssl_) {
    ec = boost::asio::error::no_memory;
    return Step::Failed;
  }
  if (size == 0) return Step::Done;
  errno = 0;
  int ret = call();
  return ret == 1 ? Step::Done : classify(ret, ec);
}

TlsSocket::Step TlsSocket::readStep(void* data, std::size_t size, std::size_t& n, error_code& ec) {
  return transferStep(size, n, ec, [&] { return SSL_read_ex(ssl_.get(), data, size, &n); });
}

TlsSocket::Step TlsSocket::writeStep(const void* data, std::size_t size, std::size_t& n, error_code& ec) {
  return transferStep(size, n, ec, [&] { return SSL_write_ex(ssl_.get(), data, size, &n); });
}

std::size_t TlsSocket::readNow(void* data, std::size_t size, error_code& ec, bool& wantWrite) {
  std::size_t n = 0;
  // On WantRead, n stays 0 and ec is left as it was, which tells the caller that nothing is there
  // now.
  wantWrite = readStep(data, size, n, ec) == Step::WantWrite;
  return n;
}

}  // namespace zonewarden::http::detail
