// Any bytes as everything one client sends on an HTTP/1.1 connection
// (headers, bodies plain and chunked, pipelined requests, then the end of
// its side), read by the server's own connection over a socket pair. What
// the server writes back must be well-formed responses in order: one for
// each request a handler saw (a "100 Continue" before some), then at most
// one refusal; nothing after an answer that announced the close.
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/connection.hpp"
#include "http/response_writer.hpp"

namespace {

using namespace zonewarden;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Seen {
  std::vector<std::string> methods;
};

// Handlers that leave the body whole, partly or wholly read, answer with
// and without a body, and stream.
http::Handler handler(Seen& seen) {
  return [&seen](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    seen.methods.push_back(req.method);
    check(req.target.find_first_of("\r\n") == std::string::npos);
    std::size_t want = req.path == "/all" ? 1 << 20 : req.path == "/some" ? 7 : 0;
    if (want > 0) {
      auto body = co_await req.readBody(want);
      w.write(body ? std::to_string(body->size()) : "failed");
    }
    if (req.path == "/stream" && w.canStream()) {
      w.write("a");
      if (!co_await w.flush()) co_return;
      w.write("b");
    }
    if (req.path == "/none") w.setStatus(204);
  };
}

// Checks the server's output against the requests its handler saw.
void checkResponses(std::string_view out, const Seen& seen) {
  std::size_t answered = 0;
  bool refused = false;
  while (!out.empty()) {
    check(!refused);  // a refusal is the last thing sent
    bhttp::response_parser<bhttp::string_body> p;
    p.eager(true);
    p.body_limit(boost::none);
    const bool head = answered < seen.methods.size() && seen.methods[answered] == "HEAD";
    p.skip(head);
    boost::beast::error_code ec;
    std::size_t used = p.put(asio::buffer(out.data(), out.size()), ec);
    check(!ec && p.is_done());
    out.remove_prefix(used);
    const auto& res = p.get();
    if (res.result_int() == 100) continue;
    if (answered < seen.methods.size()) {
      ++answered;
    } else {
      check(res.result_int() == 400 || res.result_int() == 431);
      refused = true;
    }
    if (!res.keep_alive()) check(out.empty());
  }
  check(answered == seen.methods.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  asio::io_context ioc;
  Seen seen;
  auto shared = std::make_shared<http::detail::ServerShared>();
  shared->handler = handler(seen);

  asio::ip::tcp::socket serverSide(ioc);
  serverSide.assign(asio::ip::tcp::v4(), fds[0]);
  asio::local::stream_protocol::socket client(ioc);
  client.assign(asio::local::stream_protocol(), fds[1]);

  bool ended = false;
  http::detail::startHttp1(std::move(serverSide), shared, "127.0.0.1:1", [&ended](http::detail::Connection*) {
    ended = true;
  });
  asio::async_write(client, asio::buffer(data, size), [&client](boost::system::error_code, std::size_t) {
    boost::system::error_code ec;
    client.shutdown(asio::socket_base::shutdown_send, ec);
  });
  std::string out;
  asio::async_read(client, asio::dynamic_buffer(out), [](boost::system::error_code, std::size_t) {});
  ioc.run();
  check(ended);
  checkResponses(out, seen);
  return 0;
}
