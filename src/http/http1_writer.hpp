// The ResponseWriter of an HTTP/1.1 connection: a whole response with a
// Content-Length when the handler never flushes, otherwise one chunked
// response whose header goes out once and whose flushes are single chunks.
// Internal to the HTTP layer.
#pragma once

#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/format.hpp"
#include "http/http1_connection.hpp"

namespace zonewarden::http::detail {

template <class Stream>
class Http1Writer final : public ResponseWriter {
 public:
  Http1Writer(Http1Connection<Stream>& conn, unsigned version, bool headOnly)
      : conn_(conn), version_(version), headOnly_(headOnly), writeTimeout_(conn.options().writeTimeout) {}

  Headers& header() override { return headers_; }
  void setStatus(int status) override {
    if (!headerSent_) status_ = status;
  }
  int status() const override { return status_; }
  bool headerSent() const override { return headerSent_; }
  void write(std::string_view data) override {
    if (!headOnly_) body_.append(data);
  }
  bool canStream() const override { return version_ >= 11; }
  void setWriteTimeout(Duration limit) override { writeTimeout_ = limit; }
  bool failed() const noexcept { return failed_; }

  asio::awaitable<core::Status> flush() override {
    if (failed_) co_return core::fail("http: connection closed");
    if (writing_) co_return core::fail("http: flush while another write is in progress");
    if (!canStream()) co_return core::fail("http: response cannot be streamed");
    writing_ = true;
    beast::error_code ec;
    if (!headerSent_) {
      headerSent_ = true;
      bhttp::response<bhttp::empty_body> res;
      fill(res, !conn_.closing());
      res.chunked(true);
      bhttp::response_serializer<bhttp::empty_body> sr(res);
      ec = co_await conn_.timed(writeTimeout_, [&] { return bhttp::async_write_header(conn_.stream(), sr, kTuple); });
    }
    if (!ec && !body_.empty()) {
      auto chunk = bhttp::make_chunk(asio::buffer(body_));
      ec = co_await conn_.timed(writeTimeout_, [&] { return asio::async_write(conn_.stream(), chunk, kTuple); });
    }
    body_.clear();
    writing_ = false;
    if (ec) {
      fail();
      co_return core::fail(core::errorf("http: write: %s", ec.message()));
    }
    co_return core::Status{};
  }

  // Completes the response after the handler returned.
  asio::awaitable<void> finish(bool keepAlive) {
    if (failed_) co_return;
    beast::error_code ec;
    if (headerSent_) {
      if (!body_.empty()) {
        auto chunk = bhttp::make_chunk(asio::buffer(body_));
        ec = co_await conn_.timed(writeTimeout_, [&] { return asio::async_write(conn_.stream(), chunk, kTuple); });
      }
      if (!ec && !headOnly_) {
        ec = co_await conn_.timed(writeTimeout_, [&] {
          return asio::async_write(conn_.stream(), bhttp::make_chunk_last(), kTuple);
        });
      }
    } else {
      bhttp::response<bhttp::string_body> res;
      fill(res, keepAlive);
      // 1xx, 204 and 304 carry neither a body nor its length.
      if (!(status_ / 100 == 1 || status_ == 204 || status_ == 304)) {
        res.body() = std::move(body_);
        res.prepare_payload();
      }
      bhttp::response_serializer<bhttp::string_body> sr(res);
      ec = co_await conn_.timed(writeTimeout_, [&] {
        return headOnly_ ? bhttp::async_write_header(conn_.stream(), sr, kTuple)
                         : bhttp::async_write(conn_.stream(), sr, kTuple);
      });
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
    conn_.writeFailed();
  }

 private:
  template <class Body>
  void fill(bhttp::response<Body>& res, bool keepAlive) const {
    res.version(version_);
    res.result(static_cast<unsigned>(status_));
    for (const auto& [name, value] : headers_.fields()) res.insert(name, value);
    res.keep_alive(keepAlive);
  }

  Http1Connection<Stream>& conn_;
  unsigned version_;
  bool headOnly_;
  Duration writeTimeout_;
  Headers headers_;
  int status_ = 200;
  std::string body_;
  bool headerSent_ = false;
  bool writing_ = false;
  bool failed_ = false;
};

}  // namespace zonewarden::http::detail
