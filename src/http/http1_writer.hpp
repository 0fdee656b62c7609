// The ResponseWriter of an HTTP/1.1 connection: a whole response with a
// Content-Length when the handler never flushes, otherwise one chunked
// response whose header goes out once and whose flushes are single chunks.
// The header block is formatted here and leaves with the body in one gather
// write. Internal to the HTTP layer.
#pragma once

#include <array>
#include <boost/beast/http/status.hpp>

#include "core/format.hpp"
#include "core/utf8.hpp"
#include "http/http1_session.hpp"
#include "metrics/metrics.hpp"

namespace zonewarden::http::detail {

// Framing fields belong to the connection: a handler's own are not sent.
inline bool framingField(std::string_view name) {
  return core::equalFold(name, "Content-Length") || core::equalFold(name, "Transfer-Encoding") ||
         core::equalFold(name, "Connection");
}

// Appends a field value with line breaks and NULs made spaces, so that no
// value can end the header block or start a field of its own.
inline void appendFieldValue(std::string& out, std::string_view value) {
  for (char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

inline void appendHex(std::string& out, std::size_t n) {
  char digits[2 * sizeof(std::size_t)];
  std::size_t i = sizeof(digits);
  do {
    digits[--i] = "0123456789abcdef"[n & 0xf];
    n >>= 4;
  } while (n != 0);
  out.append(digits + i, sizeof(digits) - i);
}

inline constexpr std::string_view kCRLF = "\r\n";
inline constexpr std::string_view kCRLFLastChunk = "\r\n0\r\n\r\n";

template <class Stream>
class Http1Writer final : public ResponseWriter {
 public:
  Http1Writer(Http1Session<Stream>& conn, unsigned version, bool headOnly)
      : conn_(conn), version_(version), headOnly_(headOnly), writeTimeout_(conn.options().writeTimeout) {}

  Headers& header() override { return headers_; }
  void setStatus(int status) override {
    if (!headerSent_) status_ = status;
  }
  bool headerSent() const override { return headerSent_; }
  // Kept for HEAD too: its Content-Length is that of the body it omits.
  void write(std::string_view data) override { body_.append(data); }
  bool canStream() const override { return version_ >= 11; }
  void setWriteTimeout(Duration limit) override { writeTimeout_ = limit; }
  bool failed() const noexcept { return failed_; }

  asio::awaitable<core::Status> flush() override {
    if (failed_) co_return core::fail("http: connection closed");
    if (writing_) co_return core::fail("http: flush while another write is in progress");
    if (!canStream()) co_return core::fail("http: response cannot be streamed");
    writing_ = true;
    head_.clear();
    if (!headerSent_) {
      headerSent_ = true;
      formatHead(!conn_.closing(), Framing::Chunked);
    }
    auto ec = co_await writeChunk(false);
    writing_ = false;
    if (ec) {
      fail();
      co_return core::fail(core::errorf("http: write: {}", ec.message()));
    }
    co_return core::Status{};
  }

  // Completes the response after the handler returned.
  asio::awaitable<void> finish(bool keepAlive) {
    if (failed_) co_return;
    beast::error_code ec;
    head_.clear();
    if (headerSent_) {
      if (!headOnly_) ec = co_await writeChunk(true);
    } else {
      // 1xx, 204 and 304 carry neither a body nor its length.
      const bool bodyless = status_ / 100 == 1 || status_ == 204 || status_ == 304;
      formatHead(keepAlive, bodyless ? Framing::None : Framing::Length);
      std::array<asio::const_buffer, 2> out{asio::buffer(head_),
                                            asio::buffer(body_.data(), bodyless || headOnly_ ? 0 : body_.size())};
      ec = co_await conn_.writeWithin(writeTimeout_, out);
    }
    if (ec) fail();
  }

  // After a handler failed before sending anything.
  void resetToError() {
    headers_ = Headers();
    body_.clear();
    textError(*this, 500, "Internal Server Error");
  }

  void fail() {
    failed_ = true;
    conn_.markBroken();
  }

 private:
  enum class Framing { None, Length, Chunked };

  void formatHead(bool keepAlive, Framing framing) {
    head_.reserve(256);
    int status = status_ >= 100 && status_ <= 999 ? status_ : 500;
    if (auto* m = conn_.options().metrics) m->answered(status);
    head_ += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head_ += std::to_string(status);
    head_ += ' ';
    std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    if (!reason.starts_with('<')) head_ += reason;  // "<unknown-status>"
    head_ += kCRLF;
    for (const auto& [name, value] : headers_.fields()) {
      if (framingField(name)) continue;
      head_ += name;
      head_ += ": ";
      appendFieldValue(head_, value);
      head_ += kCRLF;
    }
    if (framing == Framing::Chunked) {
      head_ += "Transfer-Encoding: chunked\r\n";
    } else if (framing == Framing::Length) {
      head_ += "Content-Length: ";
      head_ += std::to_string(body_.size());
      head_ += kCRLF;
    }
    if (!keepAlive) {
      head_ += "Connection: close\r\n";
    } else if (version_ == 10) {
      head_ += "Connection: keep-alive\r\n";
    }
    head_ += kCRLF;
  }

  // Sends what head_ holds (the header block, on the first flush), then the
  // body written since the last flush as one chunk, then with `last` the
  // final empty chunk; clears the body.
  asio::awaitable<beast::error_code> writeChunk(bool last) {
    if (headOnly_) body_.clear();
    std::size_t n = body_.size();
    if (n > 0) {
      appendHex(head_, n);
      head_ += kCRLF;
    }
    // After the data: the chunk's own line end, then with `last` the final chunk.
    std::string_view tail = last ? kCRLFLastChunk : kCRLF;
    if (n == 0) tail.remove_prefix(kCRLF.size());
    std::array<asio::const_buffer, 3> out{asio::buffer(head_), asio::buffer(body_),
                                          asio::buffer(tail.data(), tail.size())};
    beast::error_code ec;
    if (!head_.empty() || n > 0 || last) ec = co_await conn_.writeWithin(writeTimeout_, out);
    body_.clear();
    co_return ec;
  }

  Http1Session<Stream>& conn_;
  unsigned version_;
  bool headOnly_;
  Duration writeTimeout_;
  Headers headers_;
  int status_ = 200;
  std::string head_;
  std::string body_;
  bool headerSent_ = false;
  bool writing_ = false;
  bool failed_ = false;
};

}  // namespace zonewarden::http::detail
