// The HTTP/2 session on its own, over a byte stream in memory: what it
// writes around a GOAWAY.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/http2_session.hpp"
#include "http/memory_stream.hpp"
#include "http/response_writer.hpp"

namespace zonewarden::http {
namespace {

namespace asio = boost::asio;

enum : unsigned { kData = 0, kHeaders = 1, kSettings = 4, kGoAway = 7 };

struct Frame {
  unsigned type;
  unsigned flags;
  std::uint32_t stream;
  std::string payload;
};

std::string frame(unsigned type, unsigned flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  const auto len = static_cast<std::uint32_t>(payload.size());
  for (int shift : {16, 8, 0}) f += static_cast<char>(len >> shift & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>(stream >> shift & 0xff);
  return f.append(payload);
}

// The client preface and an empty SETTINGS frame.
std::string preface() { return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0, ""); }

// GET https://localhost/ on `stream`, its header block whole and no body.
std::string get(std::uint32_t stream) { return frame(kHeaders, 0x5, stream, "\x82\x87\x84\x01\x09localhost"); }

std::vector<Frame> frames(std::string_view out) {
  std::vector<Frame> all;
  while (out.size() >= 9) {
    const auto* h = reinterpret_cast<const unsigned char*>(out.data());
    const std::size_t len = std::size_t{h[0]} << 16 | std::size_t{h[1]} << 8 | h[2];
    if (out.size() < 9 + len) break;
    all.push_back({h[3], h[4], (std::uint32_t{h[5]} & 0x7f) << 24 | std::uint32_t{h[6]} << 16 | h[7] << 8 | h[8],
                   std::string(out.substr(9, len))});
    out.remove_prefix(9 + len);
  }
  EXPECT_TRUE(out.empty()) << "a partial frame at the end";
  return all;
}

class Owner final : public detail::Connection {
 public:
  void shutdown() override {}
  void expire() override {}
  void evict() override {}
};

// A session over memory whose handler waits for release() before it
// answers "done".
class MemorySession : public ::testing::Test {
 protected:
  MemorySession() {
    auto shared = std::make_shared<detail::ServerShared>();
    shared->handler = [this](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      ++started_;
      co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
      w.write("done");
    };
    session_ = std::make_shared<detail::Http2Session>(bytes_, shared, remote_, chain_, owner_);
    asio::co_spawn(ioc_, session_->run(), [this](std::exception_ptr) { ended_ = true; });
  }
  void settle() {
    while (ioc_.poll() > 0) {
    }
  }
  void release() { gate_.cancel(); }

  asio::io_context ioc_;
  asio::steady_timer gate_{ioc_, asio::steady_timer::time_point::max()};
  detail::MemoryByteStream bytes_{ioc_.get_executor()};
  Owner owner_;
  const std::string remote_ = "127.0.0.1:1";
  const std::vector<std::string> chain_;
  std::shared_ptr<detail::Http2Session> session_;
  int started_ = 0;
  bool ended_ = false;
};

TEST_F(MemorySession, ProtocolErrorEndsWithGoAwayAndNothingAfter) {
  // DATA on stream 0 is a connection error; the request after it is never read.
  bytes_.feed(preface() + frame(kData, 0, 0, "x") + get(1));
  settle();
  EXPECT_TRUE(ended_);
  EXPECT_EQ(started_, 0);
  auto out = frames(bytes_.output());
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.front().type, kSettings);
  EXPECT_EQ(out.back().type, kGoAway);
  EXPECT_EQ(out.back().payload.substr(4, 4), std::string("\0\0\0\1", 4));  // PROTOCOL_ERROR
}

TEST_F(MemorySession, StopWaitingAnswersTheOpenStreamThenEnds) {
  bytes_.feed(preface() + get(1));
  settle();
  ASSERT_EQ(started_, 1);
  session_->drain();
  settle();
  EXPECT_FALSE(ended_);
  bytes_.feed(get(3));  // past the GOAWAY: not served
  release();
  settle();
  EXPECT_TRUE(ended_);
  EXPECT_EQ(started_, 1);
  auto out = frames(bytes_.output());
  std::vector<std::pair<unsigned, std::uint32_t>> seen;
  for (const auto& f : out) {
    if (f.type == kHeaders || f.type == kData || f.type == kGoAway) seen.emplace_back(f.type, f.stream);
  }
  // GOAWAY names stream 1 as the last one served, whose answer follows it.
  const std::vector<std::pair<unsigned, std::uint32_t>> want{{kGoAway, 0}, {kHeaders, 1}, {kData, 1}};
  EXPECT_EQ(seen, want);
  for (const auto& f : out) {
    if (f.type == kGoAway) {
      EXPECT_EQ(f.payload, std::string("\0\0\0\1\0\0\0\0", 8));
    }
  }
}

// nghttp2 decodes the header block of a stream it has reset (its HPACK
// state depends on it) into a buffer as large as the field announces. An
// idle session gives back the pages of its send buffer; it must not give
// back that one, whose stream is gone while the block is still arriving.
TEST_F(MemorySession, HeaderBlockOfAResetStreamSurvivesAnIdleSession) {
  constexpr std::size_t kValue = 20000;  // mapped on its own: past 16 KiB
  std::string block = "\x82\x87\x84\x01\x09localhost";
  block += std::string("\x00\x01X\x01v", 5);  // an upper-case name: the stream is reset
  block += std::string("\x00\x01y\x7f\xa1\x9b\x01", 7);  // then a value of kValue bytes
  block += std::string(kValue, 'a');
  const std::string first = block.substr(0, 16384);
  const std::string rest = block.substr(16384);
  const std::string headers = frame(kHeaders, 0x1, 1, first);  // END_STREAM, the block goes on
  bytes_.feed(preface() + headers.substr(0, 9 + 200));
  settle();  // the reset is sent; no stream is left: the session idles
  bytes_.feed(headers.substr(9 + 200) + frame(9, 0x4, 1, rest) + get(3));
  settle();
  release();
  settle();
  EXPECT_FALSE(ended_);
  EXPECT_EQ(started_, 1);
  bool answered = false;
  for (const auto& f : frames(bytes_.output())) answered = answered || (f.type == kData && f.stream == 3);
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace zonewarden::http
