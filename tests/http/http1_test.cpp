// HTTP/1.1 framing as a hostile or hurried client uses it: pipelined
// requests, bodies the handler never reads, smuggling forms, and a client
// that waits for "100 Continue".
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "http/router.hpp"
#include "http/running_server.hpp"

namespace zonewarden::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace test_support;

// Records the requests that reach a handler.
struct Seen {
  std::mutex mu;
  std::vector<std::string> targets;
  void add(const Request& r) {
    std::lock_guard lock(mu);
    targets.push_back(r.method + " " + r.target);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return targets;
  }
};

// The routes of a service in small: a health check and a refusal that
// never read the body, and an echo that does.
Handler routes(Seen& seen) {
  Router r;
  r.handle("GET", "/healthz", text("ok"));
  r.handle("HEAD", "/healthz", text("ok"));
  r.handle("POST", "/tool", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    textError(w, 401, "unauthorized");
    co_return;
  });
  r.handle("POST", "/echo", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    auto body = co_await req.readBody(1 << 20);
    w.write(body ? "echo " + *body : "failed");
  });
  auto inner = r.handler();
  return [&seen, inner](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    seen.add(req);
    co_await inner(req, w);
  };
}

// A request that announces a body and sends none gets its answer at once;
// the body that follows later is discarded and the connection carries the
// next request.
TEST(Http1, AnswersBeforeTheBodyArrives) {
  Seen seen;
  RunningServer s(routes(seen), untimed());
  struct Case {
    std::string head;
    std::string body;  // sent after the answer
    int status;
  } cases[] = {
      {"POST /tool HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n", std::string(100, 'x'), 401},
      {"POST /nowhere HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n", "hello", 404},
      {"GET /healthz HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n", "hello", 200},
      {"POST /tool HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n", 401},
  };
  for (const auto& k : cases) {
    auto c = s.dial();
    ASSERT_TRUE(c->sendRaw(k.head));
    auto res = c->readResponse();
    ASSERT_TRUE(res) << k.head << res.error().message();
    EXPECT_EQ(res->status, k.status) << k.head;
    EXPECT_NE(res->header("Connection"), "close") << k.head;
    ASSERT_TRUE(c->sendRaw(k.body));
    ASSERT_TRUE(c->send("GET", "/healthz"));
    auto next = c->readResponse();
    ASSERT_TRUE(next) << k.head << next.error().message();
    EXPECT_EQ(next->body, "ok");
  }
}

// The body's time limit is for the whole body, not for each read: a client
// that trickles a byte at a time, each well within the limit, is cut off
// once the limit has passed since the handler began to read.
TEST(Http1, BodyTimeLimitCoversTheWholeBody) {
  Seen seen;
  ServerOptions opts = untimed();
  opts.bodyReadTimeout = 300ms;
  RunningServer s(routes(seen), opts);
  auto c = s.dial();
  constexpr int kBody = 2000;  // 40 s at the pace below
  ASSERT_TRUE(c->sendRaw("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\n\r\n"));
  int sent = 0;
  bool closed = false;
  while (sent < kBody && !closed) {
    if (!c->sendRaw("x")) break;
    ++sent;
    closed = c->closedByPeer(20ms);  // the pace: a byte per 20 ms unless closed
  }
  EXPECT_LT(sent, kBody);
  EXPECT_TRUE(closed || c->closedByPeer());
  auto next = s.dial();
  ASSERT_TRUE(next->send("GET", "/healthz"));
  auto res = next->readResponse();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "ok");
}

// A client that waits for "100 Continue" and gets a refusal instead sends
// no body: the refusal comes at once and the connection ends, since the
// server cannot know whether the body will follow.
TEST(Http1, ExpectContinueAnsweredWithARefusal) {
  Seen seen;
  RunningServer s(routes(seen), untimed());
  auto c = s.dial();
  ASSERT_TRUE(c->sendRaw("POST /tool HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"));
  auto res = c->readResponse();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 401);  // not 100 first
  EXPECT_EQ(res->header("Connection"), "close");
  EXPECT_TRUE(c->closedByPeer());
}

// Requests sent back to back in one write are answered in order on one
// connection, whatever their bodies and whether the handler read them.
TEST(Http1, PipelinedRequestsAreAnsweredInOrder) {
  Seen seen;
  RunningServer s(routes(seen), untimed());
  auto c = s.dial();
  ASSERT_TRUE(c->sendRaw(
      "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
      "POST /tool HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nGET /"  // a body that looks like a request
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n1\r\nf\r\n0\r\n\r\n"
      "HEAD /healthz HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"));
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
           {200, "ok"}, {200, "echo abc"}, {401, "unauthorized\n"}, {200, "echo def"}}) {
    auto res = c->readResponse();
    ASSERT_TRUE(res) << body << ": " << res.error().message();
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->body, body);
  }
  auto head = c->readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "2");
  auto last = c->readResponse();
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->body, "ok");
  EXPECT_EQ(seen.all(), (std::vector<std::string>{"GET /healthz", "POST /echo", "POST /tool", "POST /echo",
                                                  "HEAD /healthz", "GET /healthz"}));
}

// Framing that two servers could read differently is refused, the
// connection ends, and what would be a second request never reaches a
// handler.
TEST(Http1, SmugglingFormsAreRefused) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string cases[] = {
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 40\r\n\r\nhello",
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5, 40\r\n\r\nhello",
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: +5\r\n\r\nhello",
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      // Not chunked last: the length is unknown, not zero.
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n",
      "POST /echo HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length : 5\r\n\r\nhello",
  };
  Seen seen;
  RunningServer s(routes(seen), untimed());
  for (const auto& raw : cases) {
    auto c = s.dial();
    ASSERT_TRUE(c->sendRaw(raw + smuggled));
    auto res = c->readResponse();
    ASSERT_TRUE(res) << raw << res.error().message();
    EXPECT_EQ(res->status, 400) << raw;
    EXPECT_TRUE(c->closedByPeer()) << raw;
  }
  for (const auto& t : seen.all()) EXPECT_EQ(t.find("/smuggled"), std::string::npos) << t;
}

}  // namespace
}  // namespace zonewarden::http
