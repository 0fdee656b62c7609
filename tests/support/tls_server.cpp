#include "support/tls_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <openssl/ssl.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zonewarden::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct TlsServer::Impl {
  Mode mode;
  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::list<ssl::stream<tcp::socket>> held;  // connections kept open (silent mode)
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int accepted = 0;
  int handshakes = 0;
  int serverNames = 0;
  std::uint16_t port = 0;
  std::thread thread;

  static int onServerName(SSL* ssl, int*, void* arg) {
    if (SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) != nullptr) {
      auto* self = static_cast<Impl*>(arg);
      std::lock_guard lock(self->mu);
      ++self->serverNames;
    }
    return SSL_TLSEXT_ERR_OK;
  }

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
      if (ec) return;  // closed: the server is stopping
      {
        std::lock_guard lock(mu);
        ++accepted;
      }
      cv.notify_all();
      auto& s = held.emplace_back(std::move(sock), ctx);
      if (mode == Mode::Handshake) {
        auto it = std::prev(held.end());
        s.async_handshake(ssl::stream_base::server, [this, it](boost::system::error_code ec) {
          if (!ec) {
            {
              std::lock_guard lock(mu);
              ++handshakes;
            }
            cv.notify_all();
          }
          held.erase(it);  // the client closes right after; so do we
        });
      }
      accept();
    });
  }
};

TlsServer::TlsServer(const CertFiles& cert, Mode mode) : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  boost::system::error_code ec;
  impl_->ctx.use_certificate_chain_file(cert.cert, ec);
  if (!ec) impl_->ctx.use_private_key_file(cert.key, ssl::context::pem, ec);
  if (ec) throw std::runtime_error("tls server: certificate: " + ec.message());
  SSL_CTX_set_tlsext_servername_callback(impl_->ctx.native_handle(), &Impl::onServerName);
  SSL_CTX_set_tlsext_servername_arg(impl_->ctx.native_handle(), impl_.get());
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl_->port = impl_->acceptor.local_endpoint(ec).port();
  if (ec) throw std::runtime_error("tls server: listen: " + ec.message());
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

TlsServer::~TlsServer() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t TlsServer::port() const { return impl_->port; }

int TlsServer::accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

int TlsServer::handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

int TlsServer::serverNames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->serverNames;
}

bool TlsServer::waitAccepted(int n, std::chrono::milliseconds wait) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, wait, [&] { return impl_->accepted >= n; });
}

bool TlsServer::waitHandshakes(int n, std::chrono::milliseconds wait) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, wait, [&] { return impl_->handshakes >= n; });
}

}  // namespace zonewarden::test
