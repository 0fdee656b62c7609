// An accepted connection: its TLS handshake when the server has TLS, the
// choice of protocol (HTTP/2 when the TLS client chose "h2" by ALPN, else
// HTTP/1.1), the session that serves it, and its close. The server's calls
// (shutdown, expire, evict) reach the session once there is one.
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <optional>

#include "core/log.hpp"
#include "http/byte_stream.hpp"
#include "http/http1_session.hpp"
#include "http/http2_session.hpp"
#include "http/tls.hpp"
#include "metrics/metrics.hpp"

namespace zonewarden::http::detail {

namespace {

constexpr auto kCloseGrace = std::chrono::seconds(1);
// Closing on a body still arriving: what is read and discarded, at most,
// after the answer so that the close does not become a reset.
constexpr std::size_t kCloseLingerBytes = 4 * 1024 * 1024;
constexpr std::size_t kCloseLingerChunk = 64 * 1024;
constexpr auto kCloseLingerTime = std::chrono::seconds(2);

bool alpnChoseHttp2(SSL* ssl) {
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  return std::string_view(reinterpret_cast<const char*>(proto), proto != nullptr ? len : 0) == "h2";
}

// A connection in the count of open ones, under its protocol of the moment.
class Counted {
 public:
  using Protocol = metrics::HttpCounts::Protocol;
  explicit Counted(metrics::HttpCounts* m) : m_(m) {
    if (m_ != nullptr) m_->opened(p_);
  }
  ~Counted() {
    if (m_ != nullptr) m_->closed(p_);
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  void become(Protocol p) {
    if (m_ == nullptr) return;
    m_->closed(p_);
    p_ = p;
    m_->opened(p_);
  }

 private:
  metrics::HttpCounts* m_;
  Protocol p_ = Protocol::http1;
};

template <class Stream>
class ServedConnection final : public Connection, public std::enable_shared_from_this<ServedConnection<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  ServedConnection(Stream stream, std::shared_ptr<const ServerShared> shared, std::string remoteAddr)
      : stream_(std::move(stream)), shared_(std::move(shared)), remoteAddr_(std::move(remoteAddr)) {}

  void shutdown() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->onShutdown(); });
  }
  void expire() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->onExpired(); });
  }
  void evict() override {
    if (evicted_.exchange(true, std::memory_order_relaxed)) return;
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->drain(); });
  }

  asio::awaitable<void> run() {
    Counted counted(shared_->options.metrics);
    if (co_await handshake()) {
      bool http2 = false;
      if constexpr (kTls) http2 = alpnChoseHttp2(stream_.native_handle());
      if (http2) {
        counted.become(Counted::Protocol::http2);
        co_await serveHttp2();
      } else {
        co_await serveHttp1();
      }
    }
    co_await close();
  }

 private:
  enum class Phase { Handshake, Serving, Closing };

  asio::ip::tcp::socket& socket() noexcept {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  asio::awaitable<bool> handshake() {
    if constexpr (kTls) {
      setDeadline(shared_->options.tlsHandshakeTimeout);
      auto [ec] = co_await stream_.async_handshake(kTuple);
      clearDeadline();
      if (ec || closing_) co_return false;
      handshook_ = true;
      peerChain_ = verifiedPeerChain(stream_.native_handle());
    }
    co_return true;
  }

  asio::awaitable<void> serveHttp1() {
    phase_ = Phase::Serving;
    h1_.emplace(stream_, *this, this->weak_from_this(), *shared_, remoteAddr_, peerChain_);
    protocol_ = &*h1_;
    co_await h1_->run();
    protocol_ = nullptr;
    phase_ = Phase::Closing;
    const Http1Ending how = h1_->ending();
    broken_ = broken_ || how.broken;
    peerGone_ = how.peerGone;
    readPending_ = how.readPending;
    unreadBody_ = how.unreadBody;
  }

  asio::awaitable<void> serveHttp2() {
    if constexpr (kTls) {
      phase_ = Phase::Serving;
      TlsByteStream bytes(stream_);
      auto h2 = std::make_shared<Http2Session>(bytes, shared_, remoteAddr_, peerChain_, *this);
      protocol_ = h2.get();
      co_await h2->run();
      protocol_ = nullptr;
      phase_ = Phase::Closing;
      // A connection that failed or whose client left closes at once.
      if (!h2->cleanEnd()) broken_ = true;
    }
  }

  void onShutdown() {
    if (protocol_ != nullptr) return protocol_->shutdown();
    drain();
  }

  void onExpired() {
    if (!overdue(Clock::now())) return;  // that step has ended meanwhile
    if (protocol_ != nullptr) return protocol_->expire();
    // The handshake or the close: it fails.
    clearDeadline();
    broken_ = true;
    beast::error_code ec;
    socket().cancel(ec);
  }

  // No request after the current one; a connection waiting for one closes now.
  void drain() {
    closing_ = true;
    if (protocol_ != nullptr) return protocol_->drain();
    if (phase_ == Phase::Handshake) {
      beast::error_code ec;
      socket().cancel(ec);
    }
  }

  asio::awaitable<void> close() {
    phase_ = Phase::Closing;
    auto& low = socket();
    if constexpr (kTls) {
      if (handshook_ && !readPending_ && !peerGone_ && !broken_) {
        setDeadline(kCloseGrace);
        co_await stream_.async_shutdown(kTuple);
        clearDeadline();
      }
    }
    beast::error_code ec;
    low.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (unreadBody_ && !readPending_ && !broken_ && !ec) {
      // The answer is out and the client may still be sending the body:
      // closing on unread bytes would reset the connection, and a reset can
      // destroy the answer before the client reads it. Read and discard
      // until the client closes too, within a bound.
      beast::flat_buffer buf;
      setDeadline(kCloseLingerTime);
      for (std::size_t total = 0; total < kCloseLingerBytes;) {
        auto [rec, n] = co_await low.async_read_some(buf.prepare(kCloseLingerChunk), kTuple);
        if (rec) break;
        total += n;
      }
      clearDeadline();
    }
    low.close(ec);
  }

  Stream stream_;
  std::shared_ptr<const ServerShared> shared_;
  std::string remoteAddr_;
  std::vector<std::string> peerChain_;
  std::optional<Http1Session<Stream>> h1_;
  ProtocolSession* protocol_ = nullptr;  // the session serving it, while one does
  Phase phase_ = Phase::Handshake;
  bool closing_ = false;
  bool handshook_ = false;
  // How it ends: what its session reports, and a step of its own that ran
  // out of time (broken_).
  bool broken_ = false;
  bool peerGone_ = false;
  bool readPending_ = false;
  bool unreadBody_ = false;
};

}  // namespace

std::shared_ptr<Connection> startConnection(asio::ip::tcp::socket socket, std::shared_ptr<const ServerShared> shared,
                                            std::string remoteAddr, std::function<void(Connection*)> onEnd) {
  auto ex = socket.get_executor();
  auto launch = [&](auto conn) -> std::shared_ptr<Connection> {
    asio::co_spawn(ex, conn->run(), [conn, onEnd = std::move(onEnd)](std::exception_ptr e) {
      if (e) core::logLine("http: connection ended by an unexpected exception");
      onEnd(conn.get());
    });
    return conn;
  };
  if (shared->tls) {
    auto& ctx = *shared->tls;
    return launch(std::make_shared<ServedConnection<TlsStream>>(TlsStream(std::move(socket), ctx.native_handle()),
                                                                std::move(shared), std::move(remoteAddr)));
  }
  return launch(
      std::make_shared<ServedConnection<PlainStream>>(std::move(socket), std::move(shared), std::move(remoteAddr)));
}

}  // namespace zonewarden::http::detail
