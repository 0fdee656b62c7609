// Any bytes as everything one client sends on an HTTP/2 connection (after
// the client preface, which the target puts first unless the input's first
// byte is 0xff), fed to the server's own session over an in-memory byte
// stream. The session runs until it has nothing more to do; then the
// client's side ends. What the server wrote back must be whole HTTP/2
// frames: its SETTINGS first, no frame longer than the smallest maximum a
// client may advertise (16,384 bytes), each frame's fixed fields in range,
// and nothing after a GOAWAY (the target never asks the session to go away
// gracefully, so any GOAWAY ends the connection).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/connection.hpp"
#include "http/http2_session.hpp"
#include "http/memory_stream.hpp"
#include "http/response_writer.hpp"

namespace {

using namespace zonewarden;
namespace asio = boost::asio;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::uint32_t kMaxFrame = 16384;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The server's side of the connection, which the session reports its
// deadlines and state to; nothing here expires or evicts.
class Owner final : public http::detail::Connection {
 public:
  void shutdown() override {}
  void expire() override {}
  void evict() override {}
};

// Handlers that read the body, stream, answer with a large body (held by
// flow control) and with none.
http::Handler handler() {
  return [](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    if (req.path == "/body") {
      auto body = co_await req.readBody(1 << 16);
      w.write(body ? std::to_string(body->size()) : "failed");
    } else if (req.path == "/stream") {
      w.write("a");
      if (!co_await w.flush()) co_return;
      w.write("b");
    } else if (req.path == "/big") {
      w.write(std::string(100000, 'x'));
    } else if (req.path == "/none") {
      w.setStatus(204);
    } else {
      w.write("ok");
    }
  };
}

std::uint32_t be(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

void checkFrames(std::string_view out) {
  bool first = true;
  bool goneAway = false;
  while (!out.empty()) {
    check(!goneAway);
    check(out.size() >= 9);
    const auto* h = reinterpret_cast<const unsigned char*>(out.data());
    const std::uint32_t len = be(h, 3);
    const unsigned type = h[3];
    const unsigned flags = h[4];
    check((h[5] & 0x80) == 0);  // the reserved bit
    const std::uint32_t stream = be(h + 5, 4);
    check(len <= kMaxFrame && out.size() >= 9 + len);
    if (first) check(type == 4 && (flags & 1) == 0 && stream == 0);
    switch (type) {
      case 0:  // DATA
      case 1:  // HEADERS
      case 9:  // CONTINUATION
        check(stream != 0);
        break;
      case 3:  // RST_STREAM
        check(stream != 0 && len == 4);
        break;
      case 4:  // SETTINGS
        check(stream == 0 && len % 6 == 0 && ((flags & 1) == 0 || len == 0));
        break;
      case 6:  // PING
        check(stream == 0 && len == 8);
        break;
      case 7:  // GOAWAY
        check(stream == 0 && len >= 8);
        goneAway = true;
        break;
      case 8:  // WINDOW_UPDATE
        check(len == 4);
        break;
      default:  // PRIORITY, PUSH_PROMISE or unknown: never sent
        check(false);
    }
    first = false;
    out.remove_prefix(9 + len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input;
  if (size > 0 && data[0] == 0xff) {
    input.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  } else {
    input.assign(kPreface);
    input.append(reinterpret_cast<const char*>(data), size);
  }

  asio::io_context ioc;
  auto shared = std::make_shared<http::detail::ServerShared>();
  shared->handler = handler();
  http::detail::MemoryByteStream bytes(ioc.get_executor());
  Owner owner;
  const std::string remote = "127.0.0.1:1";
  const std::vector<std::string> chain;
  bool ended = false;
  auto session = std::make_shared<http::detail::Http2Session>(bytes, shared, remote, chain, owner);
  asio::co_spawn(ioc, session->run(), [&ended](std::exception_ptr e) {
    check(!e);
    ended = true;
  });
  bytes.feed(input);
  while (ioc.poll() > 0) {
  }
  bytes.closeInput();
  ioc.restart();
  ioc.run();
  check(ended);
  checkFrames(bytes.output());
  return 0;
}
