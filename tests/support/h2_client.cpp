#include "support/h2_client.hpp"

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/net.hpp"
#include "core/utf8.hpp"

namespace zonewarden::test {

using Clock = std::chrono::steady_clock;

struct H2Client::Stream {
  H2Response res;
  bool headersDone = false;
  bool closed = false;
  std::string data;  // arrived, not yet read
  std::string body;  // request body still to send
  std::size_t sent = 0;
};

namespace {

std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

void putInt(std::string& out, std::size_t v, int prefixBits) {
  const std::size_t max = (std::size_t{1} << prefixBits) - 1;
  if (v < max) {
    out += static_cast<char>(v);
    return;
  }
  out += static_cast<char>(max);
  for (v -= max; v >= 128; v /= 128) out += static_cast<char>(v % 128 + 128);
  out += static_cast<char>(v);
}

std::uint32_t be32(std::string_view b) {
  return (std::uint32_t{static_cast<std::uint8_t>(b[0])} << 24) | (std::uint32_t{static_cast<std::uint8_t>(b[1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(b[2])} << 8) | std::uint32_t{static_cast<std::uint8_t>(b[3])};
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

}  // namespace

// --- frames ------------------------------------------------------------------

namespace h2 {

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  out += static_cast<char>((payload.size() >> 16) & 0xff);
  out += static_cast<char>((payload.size() >> 8) & 0xff);
  out += static_cast<char>(payload.size() & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  put32(out, stream & 0x7fffffffu);
  out += payload;
  return out;
}

std::string headerBlock(const H2Headers& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += '\0';  // literal without indexing, new name
    putInt(out, name.size(), 7);
    out += name;
    putInt(out, value.size(), 7);
    out += value;
  }
  return out;
}

H2Headers requestFields(std::string_view method, std::string_view path) {
  return {{":method", std::string(method)}, {":scheme", "https"}, {":authority", "localhost"}, {":path", std::string(path)}};
}

std::string rstStream(std::uint32_t stream, std::uint32_t code) {
  std::string payload;
  put32(payload, code);
  return frame(kRstStream, 0, stream, payload);
}

std::uint32_t errorCode(const H2Frame& f) {
  if (f.type == kRstStream && f.payload.size() >= 4) return be32(f.payload);
  if (f.type == kGoaway && f.payload.size() >= 8) return be32(std::string_view(f.payload).substr(4));
  return 0;
}

}  // namespace h2

std::string H2Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::equalFold(k, name)) return v;
  }
  return {};
}

bool H2Response::has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return core::equalFold(h.first, name); });
}

// --- nghttp2 callbacks -------------------------------------------------------

struct H2Callbacks {
  static H2Client& self(void* user) { return *static_cast<H2Client*>(user); }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* s = self(user).find(frame->hd.stream_id);
    if (s == nullptr || frame->hd.type != NGHTTP2_HEADERS) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      s->res.status = std::atoi(v.c_str());
    } else if (!n.starts_with(':')) {
      s->res.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = self(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) c.goaway_ = frame->goaway.error_code;
    auto* s = c.find(frame->hd.stream_id);
    if (s == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS) s->headersDone = true;
    if (frame->hd.type == NGHTTP2_RST_STREAM) s->res.resetCode = frame->rst_stream.error_code;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      s->res.ended = true;
    }
    return 0;
  }

  static int onData(nghttp2_session* session, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                    std::size_t len, void* user) {
    // The connection's window is given back at once; the stream's only as
    // the test reads.
    nghttp2_session_consume_connection(session, len);
    if (auto* s = self(user).find(stream)) s->data.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int onClose(nghttp2_session*, std::int32_t stream, std::uint32_t code, void* user) {
    if (auto* s = self(user).find(stream)) {
      s->closed = true;
      if (code != 0 && s->res.resetCode == 0) s->res.resetCode = code;
    }
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Client::Stream*>(source->ptr);
    std::size_t n = std::min(length, s->body.size() - s->sent);
    std::memcpy(buf, s->body.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

// --- connection --------------------------------------------------------------

core::Result<std::unique_ptr<H2Client>> H2Client::connect(const std::string& hostport, const H2Options& opts) {
  auto fd = dialLoopback(hostport);
  if (!fd) return std::unexpected(fd.error());
  std::unique_ptr<H2Client> c(new H2Client);
  c->fd_ = *fd;
  ::fcntl(c->fd_, F_SETFL, ::fcntl(c->fd_, F_GETFL) | O_NONBLOCK);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  c->ctx_ = ctx;
  if (!opts.tls.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, opts.tls.caFile.c_str(), nullptr) != 1) return core::fail(sslError("CA"));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  if (!opts.tls.certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, opts.tls.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, opts.tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return core::fail(sslError("client certificate"));
    }
  }
  if (!opts.alpn.empty()) {
    std::string wire;
    for (const auto& p : opts.alpn) wire += static_cast<char>(p.size()) + p;
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  SSL* ssl = SSL_new(ctx);
  c->ssl_ = ssl;
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), core::net::splitHostPort(hostport)->host.c_str());
  BIO* wbio = BIO_new(BIO_s_mem());
  c->wbio_ = wbio;
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), wbio);
  SSL_set_connect_state(ssl);
  const auto deadline = Clock::now() + kWait;
  for (;;) {
    int r = SSL_do_handshake(ssl);
    if (auto st = c->sendNet(left(deadline)); !st) return std::unexpected(st.error());
    if (r == 1) break;
    if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || c->eof_) return core::fail(sslError("handshake"));
    if (auto st = c->readNet(left(deadline)); !st) return std::unexpected(st.error());
  }
  const unsigned char* proto = nullptr;
  unsigned protoLen = 0;
  SSL_get0_alpn_selected(ssl, &proto, &protoLen);
  c->alpn_.assign(reinterpret_cast<const char*>(proto), protoLen);
  if (opts.raw || c->alpn_ != "h2") return c;

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2Callbacks::onFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2Callbacks::onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2Callbacks::onClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Headers reach the test as the server sent them, checked by the test.
  nghttp2_option_set_no_http_messaging(opt, 1);
  nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
  nghttp2_session* session = nullptr;
  int rv = nghttp2_session_client_new2(&session, cbs, c.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return core::fail(std::string("nghttp2: ") + nghttp2_strerror(rv));
  c->session_ = session;
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, opts.initialWindow}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2);
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, 1 << 30);
  if (auto st = c->flushSession(kWait); !st) return std::unexpected(st.error());
  return c;
}

H2Client::~H2Client() {
  nghttp2_session_del(static_cast<nghttp2_session*>(session_));
  close();
  SSL_free(static_cast<SSL*>(ssl_));
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void H2Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

core::Status H2Client::sendNet(Duration wait, bool readMeanwhile) {
  auto* wbio = static_cast<BIO*>(wbio_);
  char tmp[16384];
  for (int n; (n = BIO_read(wbio, tmp, sizeof tmp)) > 0;) outBuf_.append(tmp, static_cast<std::size_t>(n));
  const auto deadline = Clock::now() + wait;
  while (!outBuf_.empty()) {
    if (fd_ < 0) return core::fail("test client: closed");
    ssize_t n = ::send(fd_, outBuf_.data(), outBuf_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      outBuf_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return core::fail(core::Error::fromErrno(errno));
    pollfd p{fd_, static_cast<short>(POLLOUT | (readMeanwhile ? POLLIN : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left(deadline).count())) <= 0) return core::fail("test client: write timed out");
    if (readMeanwhile && (p.revents & POLLIN) != 0) {
      if (auto st = readNet(Duration(0)); !st) return st;
    }
  }
  return {};
}

core::Status H2Client::readNet(Duration wait) {
  if (eof_) return {};
  if (fd_ < 0) return core::fail("test client: closed");
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return core::fail("test client: timed out");
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n > 0) {
    BIO_write(SSL_get_rbio(static_cast<SSL*>(ssl_)), tmp, static_cast<int>(n));
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    eof_ = true;  // closed or reset
  }
  return {};
}

core::Result<std::string> H2Client::readTls(Duration wait) {
  auto* ssl = static_cast<SSL*>(ssl_);
  const auto deadline = Clock::now() + wait;
  char tmp[16384];
  for (;;) {
    int n = SSL_read(ssl, tmp, sizeof tmp);
    if (n > 0) return std::string(tmp, static_cast<std::size_t>(n));
    if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ || eof_) {
      ERR_clear_error();
      eof_ = true;
      return std::string();
    }
    (void)sendNet(left(deadline));  // TLS may have something to say first
    if (auto st = readNet(left(deadline)); !st) return std::unexpected(st.error());
  }
}

core::Status H2Client::take(std::string_view bytes) {
  if (session_ == nullptr) {
    rawBuf_ += bytes;
    return {};
  }
  auto n = nghttp2_session_mem_recv(static_cast<nghttp2_session*>(session_),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (n < 0) return core::fail(std::string("nghttp2: ") + nghttp2_strerror(static_cast<int>(n)));
  return {};
}

core::Status H2Client::flushSession(Duration wait) {
  auto* session = static_cast<nghttp2_session*>(session_);
  std::string out;
  for (;;) {
    const std::uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(session, &data);
    if (n < 0) return core::fail(std::string("nghttp2: ") + nghttp2_strerror(static_cast<int>(n)));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (out.empty()) return {};
  return sendRaw(out, wait);
}

core::Status H2Client::sendRaw(std::string_view bytes, Duration wait, bool readMeanwhile) {
  if (!bytes.empty() && SSL_write(static_cast<SSL*>(ssl_), bytes.data(), static_cast<int>(bytes.size())) <= 0) {
    return core::fail(sslError("write"));
  }
  return sendNet(wait, readMeanwhile);
}

template <typename Pred>
core::Status H2Client::pumpUntil(Pred done, Duration wait) {
  const auto deadline = Clock::now() + wait;
  while (!done()) {
    if (session_ != nullptr) {
      if (auto st = flushSession(left(deadline)); !st) return st;
    }
    if (eof_) return core::fail("test client: connection closed");
    auto got = readTls(left(deadline));
    if (!got) return std::unexpected(got.error());
    if (auto st = take(*got); !st) return st;
  }
  if (session_ != nullptr) return flushSession(left(deadline));
  return {};
}

core::Status H2Client::pump(Duration wait) {
  bool once = false;
  return pumpUntil([&] { return std::exchange(once, true); }, wait);
}

H2Client::Stream* H2Client::find(std::int32_t stream) const {
  auto it = streams_.find(stream);
  return it == streams_.end() ? nullptr : it->second.get();
}

// --- session mode --------------------------------------------------------------

core::Result<std::int32_t> H2Client::submit(std::string_view method, std::string_view path, const H2Headers& fields,
                                            std::string_view body) {
  if (session_ == nullptr) return core::fail("test client: no HTTP/2 session (ALPN gave \"" + alpn_ + "\")");
  std::string authority = "localhost";
  H2Headers rest;
  for (const auto& f : fields) {
    if (f.first == ":authority") {
      authority = f.second;
    } else {
      rest.push_back(f);
    }
  }
  H2Headers all = {{":method", std::string(method)}, {":scheme", "https"}, {":authority", authority},
                   {":path", std::string(path)}};
  all.insert(all.end(), rest.begin(), rest.end());
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : all) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  auto s = std::make_unique<Stream>();
  s->body = std::string(body);
  nghttp2_data_provider provider{};
  provider.source.ptr = s.get();
  provider.read_callback = H2Callbacks::readBody;
  auto id = nghttp2_submit_request(static_cast<nghttp2_session*>(session_), nullptr, nva.data(), nva.size(),
                                   body.empty() ? nullptr : &provider, nullptr);
  if (id < 0) return core::fail(std::string("nghttp2: ") + nghttp2_strerror(id));
  streams_[id] = std::move(s);
  if (auto st = flushSession(kWait); !st) return std::unexpected(st.error());
  return id;
}

core::Result<H2Response> H2Client::response(std::int32_t stream, Duration wait) {
  auto* s = find(stream);
  if (s == nullptr) return core::fail("test client: no stream " + std::to_string(stream));
  std::string body;
  auto st = pumpUntil(
      [&] {
        if (!s->data.empty()) {
          nghttp2_session_consume_stream(static_cast<nghttp2_session*>(session_), stream, s->data.size());
          body += std::exchange(s->data, {});
        }
        // Ended: the server may leave the stream open for a request body
        // it will not read, until it resets it.
        return s->closed || s->res.ended;
      },
      wait);
  if (!st) return std::unexpected(st.error());
  H2Response r = s->res;
  r.body = std::move(body);
  return r;
}

core::Result<H2Response> H2Client::request(std::string_view method, std::string_view path, const H2Headers& fields,
                                           std::string_view body) {
  auto id = submit(method, path, fields, body);
  if (!id) return std::unexpected(id.error());
  return response(*id);
}

core::Result<H2Response> H2Client::head(std::int32_t stream, Duration wait) {
  auto* s = find(stream);
  if (s == nullptr) return core::fail("test client: no stream " + std::to_string(stream));
  if (auto st = pumpUntil([&] { return s->headersDone || s->closed; }, wait); !st) return std::unexpected(st.error());
  return s->res;
}

core::Result<std::string> H2Client::readData(std::int32_t stream, Duration wait) {
  auto* s = find(stream);
  if (s == nullptr) return core::fail("test client: no stream " + std::to_string(stream));
  if (auto st = pumpUntil([&] { return !s->data.empty() || s->closed; }, wait); !st) return std::unexpected(st.error());
  nghttp2_session_consume_stream(static_cast<nghttp2_session*>(session_), stream, s->data.size());
  std::string out = std::exchange(s->data, {});
  if (auto st = flushSession(wait); !st) return std::unexpected(st.error());
  return out;
}

core::Status H2Client::waitBuffered(std::int32_t stream, std::size_t n, Duration wait) {
  auto* s = find(stream);
  if (s == nullptr) return core::fail("test client: no stream " + std::to_string(stream));
  return pumpUntil([&] { return s->data.size() >= n || s->closed; }, wait);
}

core::Status H2Client::waitBodyStalled(std::int32_t stream, Duration wait) {
  auto* s = find(stream);
  if (s == nullptr) return core::fail("test client: no stream " + std::to_string(stream));
  auto* session = static_cast<nghttp2_session*>(session_);
  return pumpUntil(
      [&] {
        return s->sent == s->body.size() || s->closed ||
               nghttp2_session_get_stream_remote_window_size(session, stream) <= 0;
      },
      wait);
}

core::Status H2Client::waitClosed(std::int32_t stream, Duration wait) {
  auto* s = find(stream);
  if (s == nullptr) return core::fail("test client: no stream " + std::to_string(stream));
  return pumpUntil([&] { return s->closed; }, wait);
}

std::size_t H2Client::buffered(std::int32_t stream) const {
  auto* s = find(stream);
  return s == nullptr ? 0 : s->data.size();
}

std::optional<std::uint32_t> H2Client::resetCode(std::int32_t stream) const {
  auto* s = find(stream);
  if (s == nullptr || !s->closed || s->res.ended) return std::nullopt;
  return s->res.resetCode;
}

core::Status H2Client::reset(std::int32_t stream, std::uint32_t code) {
  int rv = nghttp2_submit_rst_stream(static_cast<nghttp2_session*>(session_), NGHTTP2_FLAG_NONE, stream, code);
  if (rv != 0) return core::fail(std::string("nghttp2: ") + nghttp2_strerror(rv));
  return flushSession(kWait);
}

std::uint32_t H2Client::remoteSetting(std::uint16_t id) const {
  return nghttp2_session_get_remote_settings(static_cast<nghttp2_session*>(session_),
                                             static_cast<nghttp2_settings_id>(id));
}

// --- raw mode --------------------------------------------------------------------

std::optional<H2Frame> H2Client::popFrame() {
  if (rawBuf_.size() < 9) return std::nullopt;
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(rawBuf_[i]); };
  std::size_t len = (std::size_t{b(0)} << 16) | (std::size_t{b(1)} << 8) | b(2);
  if (rawBuf_.size() < 9 + len) return std::nullopt;
  H2Frame f{b(3), b(4), be32(std::string_view(rawBuf_).substr(5)) & 0x7fffffffu, rawBuf_.substr(9, len)};
  rawBuf_.erase(0, 9 + len);
  if (f.type == h2::kGoaway) goaway_ = h2::errorCode(f);
  return f;
}

core::Result<H2Frame> H2Client::readFrame(Duration wait) {
  std::optional<H2Frame> f;
  if (auto st = pumpUntil([&] { return (f = popFrame()).has_value(); }, wait); !st) return std::unexpected(st.error());
  return std::move(*f);
}

core::Result<std::map<std::uint16_t, std::uint32_t>> H2Client::rawHandshake(Duration wait) {
  if (auto st = sendRaw(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2::frame(h2::kSettings, 0, 0), wait); !st) {
    return std::unexpected(st.error());
  }
  for (;;) {
    auto f = readFrame(wait);
    if (!f) return std::unexpected(f.error());
    if (f->type != h2::kSettings || (f->flags & h2::kAck) != 0) continue;
    std::map<std::uint16_t, std::uint32_t> values;
    for (std::size_t i = 0; i + 6 <= f->payload.size(); i += 6) {
      auto id = static_cast<std::uint16_t>((static_cast<std::uint8_t>(f->payload[i]) << 8) |
                                           static_cast<std::uint8_t>(f->payload[i + 1]));
      values[id] = be32(std::string_view(f->payload).substr(i + 2));
    }
    if (auto st = sendRaw(h2::frame(h2::kSettings, h2::kAck, 0), wait); !st) return std::unexpected(st.error());
    return values;
  }
}

core::Status H2Client::drain() {
  for (;;) {
    while (popFrame()) {
    }
    if (eof_) return core::fail("test client: connection closed");
    auto got = readTls(Duration(0));
    if (!got) return {};  // nothing more for now
    if (auto st = take(*got); !st) return st;
  }
}

core::Result<std::string> H2Client::readSome(Duration wait) {
  if (!rawBuf_.empty()) return std::exchange(rawBuf_, {});
  auto got = readTls(wait);
  if (!got) return got;
  if (got->empty() && eof_) return core::fail("test client: connection closed");
  return got;
}

bool H2Client::closedByPeer(Duration wait) {
  const auto deadline = Clock::now() + wait;
  while (!eof_) {
    if (session_ != nullptr) (void)flushSession(left(deadline));
    auto got = readTls(left(deadline));
    if (!got) return false;
    (void)take(*got);
    while (session_ == nullptr && popFrame()) {
    }
  }
  return true;
}

}  // namespace zonewarden::test
