// HTTP/2 over the TLS listener: protocol choice, streams as requests, flow
// control, response framing, and the connection-level defences.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "http/http2_session.hpp"
#include "http/router.hpp"
#include "http/running_server.hpp"
#include "http/server.hpp"
#include "support/h2_client.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"
#include "support/test_ca.hpp"

namespace zonewarden::http {
namespace {

namespace asio = boost::asio;
namespace h2 = test::h2;
using namespace std::chrono_literals;
using namespace test_support;
using test::H2Client;
using test::H2Headers;
using test::H2Options;

// Raised by handlers on the I/O thread, awaited by the test.
class Counter {
 public:
  void add() {
    {
      std::lock_guard lock(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  bool reaches(int want, std::chrono::milliseconds wait = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return n_ >= want; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

constexpr std::size_t kBodyLimit = 256 * 1024;
constexpr int kFloodBlocks = 256;  // 16 KiB each
constexpr std::size_t kFloodBlock = 16 * 1024;

// The routes the tests use, and what their handlers report.
struct Routes {
  Counter started, done, floodFailed;
  std::mutex mu;
  std::vector<std::string> peer;  // the certificates the last /peer request carried
  // /gate: every request waits until n have arrived.
  int arrived = 0;
  std::shared_ptr<asio::steady_timer> gate;
  // /stubborn: runs on, after its stream was reset too, until release().
  std::shared_ptr<asio::steady_timer> held;

  // From the test's thread.
  void release(RunningServer& s) {
    asio::post(s.ioc, [this] {
      if (held) held->cancel();
      held.reset();
    });
  }

  Handler handler() {
    Router r;
    r.handle("GET", "/text", text("hello"));
    r.handle("HEAD", "/text", text("hello"));
    r.handle("GET", "/echo", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      w.write(req.method + " " + req.path + " q=" + req.rawQuery + " host=" + std::string(req.headers.get("Host")) +
              " thing=" + std::string(req.headers.get("X-Thing")) + " tls=" + (req.tls ? "1" : "0"));
      co_return;
    });
    r.handle("POST", "/body", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      auto body = co_await req.readBody(kBodyLimit + 1);
      if (!body) {
        textError(w, 400, body.error().message());
      } else if (body->size() > kBodyLimit) {
        textError(w, 413, "too large");
      } else {
        w.write("got " + std::to_string(body->size()));
      }
    });
    r.handle("GET", "/framing", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      for (const char* name : {"Connection", "Transfer-Encoding", "Keep-Alive", "Upgrade", "Proxy-Connection"}) {
        w.header().set(name, "x");
      }
      w.header().set("X-Custom-Thing", "v");
      w.write("framed");
      co_return;
    });
    r.handle("GET", "/gate", [this](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      if (!gate) gate = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                             asio::steady_timer::time_point::max());
      auto g = gate;
      if (++arrived >= std::stoi(req.queryValue("n"))) {
        g->cancel();
        gate.reset();  // the timer goes with the last waiter, before its io_context
      } else {
        co_await g->async_wait(asio::as_tuple(asio::use_awaitable));
      }
      w.write("through");
    });
    r.handle("GET", "/hold", [this](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      w.write("open");
      if (co_await w.flush()) {
        started.add();
        co_await req.waitDone();
      }
      done.add();
    });
    auto stubborn = [this](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      if (!held) held = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                             asio::steady_timer::time_point::max());
      auto h = held;
      started.add();
      co_await h->async_wait(asio::as_tuple(asio::use_awaitable));
      w.write("released");
    };
    r.handle("GET", "/stubborn", stubborn);
    r.handle("POST", "/stubborn", stubborn);  // leaves the body unread
    auto wait = [](Request& req, ResponseWriter&) -> asio::awaitable<void> { co_await req.waitDone(); };
    r.handle("GET", "/wait", wait);
    r.handle("POST", "/wait", wait);
    r.handle("GET", "/flood", [this](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      if (auto t = req.queryValue("timeout"); !t.empty()) w.setWriteTimeout(std::chrono::milliseconds(std::stoi(t)));
      const std::string block(kFloodBlock, 'x');
      for (int i = 0; i < kFloodBlocks; ++i) {
        w.write(block);
        if (!co_await w.flush()) {
          floodFailed.add();
          co_return;
        }
      }
    });
    // /big?n=BYTES[&timeout=MS]: an answer of that many bytes, whole at the
    // handler's end.
    r.handle("GET", "/big", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      if (auto t = req.queryValue("timeout"); !t.empty()) w.setWriteTimeout(std::chrono::milliseconds(std::stoi(t)));
      w.write(std::string(std::stoul(req.queryValue("n")), 'b'));
      co_return;
    });
    r.handle("GET", "/peer", [this](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      std::lock_guard lock(mu);
      peer = req.peerCertificates;
      w.write(std::to_string(peer.size()));
      co_return;
    });
    return r.handler();
  }
};

struct H2 : ::testing::Test {
  test::TempDir dir;
  test::TestCa ca{dir.path()};
  TlsSettings tls{ca.server().cert, ca.server().key, {}};
  Routes routes;

  std::unique_ptr<RunningServer> serve(ServerOptions opts = {}) {
    return std::make_unique<RunningServer>(routes.handler(), opts, &tls);
  }
  H2Options options(bool raw = false) {
    H2Options o;
    o.tls.caFile = ca.caFile();
    o.raw = raw;
    return o;
  }
  std::unique_ptr<H2Client> dial(RunningServer& s, const H2Options& o) {
    auto c = H2Client::connect(s.addr, o);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<H2Client> dial(RunningServer& s) { return dial(s, options()); }
  // A raw connection past the preface and SETTINGS exchange.
  std::unique_ptr<H2Client> dialRaw(RunningServer& s) {
    auto c = dial(s, options(true));
    if (c) {
      EXPECT_TRUE(c->rawHandshake()) << "no SETTINGS from the server";
    }
    return c;
  }
  // GET /text over a fresh h2 connection: its status, 0 when that failed.
  int freshGet(RunningServer& s) {
    auto c = dial(s);
    if (!c) return 0;
    auto r = c->request("GET", "/text");
    return r ? r->status : 0;
  }
};

std::string headersFrame(std::uint32_t stream, std::uint8_t flags, std::string_view method, std::string_view path) {
  return h2::frame(h2::kHeaders, flags, stream, h2::headerBlock(h2::requestFields(method, path)));
}

// --- protocol choice -----------------------------------------------------------

TEST_F(H2, AlpnPrefersH2AndFallsBackToHttp1) {
  auto s = serve();
  struct Case {
    std::vector<std::string> offered;
    std::string agreed;
  } cases[] = {
      {{"h2", "http/1.1"}, "h2"},
      {{"http/1.1", "h2"}, "h2"},
      {{"http/1.1"}, "http/1.1"},
      {{}, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE("agreed '" + k.agreed + "'");
    auto o = options();
    o.alpn = k.offered;
    auto c = dial(*s, o);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->alpn(), k.agreed);
    if (k.agreed == "h2") {
      auto r = c->request("GET", "/text");
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "hello");
      continue;
    }
    ASSERT_TRUE(c->sendRaw("GET /text HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    while (got.find("hello") == std::string::npos) {
      auto more = c->readSome();
      ASSERT_TRUE(more) << more.error().message() << " after: " << got;
      got += *more;
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  }
}

TEST(H2Plain, ClearTextPrefaceIsAMalformedHttp1Request) {
  RunningServer s(text("hello"));
  auto c = s.dial();
  ASSERT_TRUE(c->sendRaw("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2::frame(h2::kSettings, 0, 0)));
  if (auto r = c->readResponse(); r) {
    EXPECT_EQ(r->status, 400);
  }
  EXPECT_TRUE(c->closedByPeer());
}

TEST_F(H2, SettingsAdvertiseTheServerBounds) {
  struct Case {
    std::uint32_t streams;
    std::size_t headerBytes;
  } cases[] = {{100, 64 * 1024}, {7, 1024}};
  for (const auto& k : cases) {
    ServerOptions opts;
    ASSERT_EQ(opts.maxConcurrentStreams, 100u);
    ASSERT_EQ(opts.maxHeaderBytes, 64u * 1024);
    opts.maxConcurrentStreams = k.streams;
    opts.maxHeaderBytes = k.headerBytes;
    auto s = serve(opts);
    auto c = dial(*s, options(true));
    ASSERT_TRUE(c);
    auto settings = c->rawHandshake();
    ASSERT_TRUE(settings);
    EXPECT_EQ((*settings)[h2::kMaxConcurrentStreams], k.streams);
    EXPECT_EQ((*settings)[h2::kMaxHeaderListSize], k.headerBytes);
  }
}

// --- streams as requests ---------------------------------------------------------

TEST_F(H2, FiftyConcurrentStreamsOnOneConnection) {
  auto s = serve();
  auto c = dial(*s);
  ASSERT_TRUE(c);
  // No handler answers before all fifty are in: they run side by side.
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 50; ++i) {
    auto id = c->submit("GET", "/gate?n=50&i=" + std::to_string(i));
    ASSERT_TRUE(id) << id.error().message();
    ids.push_back(*id);
  }
  for (auto id : ids) {
    auto r = c->response(id);
    ASSERT_TRUE(r) << "stream " << id << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "through");
  }
}

TEST_F(H2, RequestFieldsReachTheHandler) {
  auto s = serve();
  auto c = dial(*s);
  ASSERT_TRUE(c);
  struct Case {
    H2Headers fields;
    std::string body;
  } cases[] = {
      // :authority stands in for a missing Host field.
      {{{":authority", "example.test:8443"}, {"x-thing", "v1"}},
       "GET /echo q=a=1&b=%2F host=example.test:8443 thing=v1 tls=1"},
      {{{":authority", "example.test"}, {"host", "example.test"}}, "GET /echo q=a=1&b=%2F host=example.test thing= tls=1"},
  };
  for (const auto& k : cases) {
    auto r = c->request("GET", "/echo?a=1&b=%2F", k.fields);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, k.body);
  }
}

TEST_F(H2, ResponsesAreFramedForHttp2) {
  auto s = serve();
  auto c = dial(*s);
  ASSERT_TRUE(c);
  auto framed = c->request("GET", "/framing");
  ASSERT_TRUE(framed) << framed.error().message();
  EXPECT_EQ(framed->status, 200);
  EXPECT_EQ(framed->body, "framed");
  for (const char* name : {"connection", "transfer-encoding", "keep-alive", "upgrade", "proxy-connection"}) {
    EXPECT_FALSE(framed->has(name)) << name;
  }
  EXPECT_EQ(framed->header("x-custom-thing"), "v");
  for (const auto& field : framed->headers) {
    EXPECT_EQ(field.first.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << field.first;
  }

  auto head = c->request("HEAD", "/text");
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), "5");
  EXPECT_EQ(head->body, "");
  EXPECT_TRUE(head->ended);

  struct Case {
    const char* method;
    const char* path;
    std::size_t bodySize;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/missing", 0, 404, "404 page not found\n"},
      {"DELETE", "/text", 0, 405, "Method Not Allowed\n"},
      // Past the stream's first window: the server must give it back.
      {"POST", "/body", 200 * 1024, 200, "got 204800"},
      {"POST", "/body", kBodyLimit + 1000, 413, "too large\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    auto r = c->request(k.method, k.path, {}, std::string(k.bodySize, 'b'));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
  }
}

// Bodies that handlers leave unread are given back to the connection's
// window: they do not starve later uploads on the same connection.
TEST_F(H2, UnreadBodiesDoNotStarveTheConnection) {
  auto s = serve();
  auto c = dial(*s);
  ASSERT_TRUE(c);
  // Each upload fills its stream's window before its handler answers
  // without reading: 24 x 64 KiB, past a connection window of up to 1.5 MiB.
  for (int i = 0; i < 24; ++i) {
    auto id = c->submit("POST", "/stubborn", {}, std::string(100 * 1024, 'u'));
    ASSERT_TRUE(id);
    ASSERT_TRUE(routes.started.reaches(i + 1));
    auto st = c->waitBodyStalled(*id);
    ASSERT_TRUE(st) << "upload " << i << ": " << st.error().message();
    routes.release(*s);
    auto r = c->response(*id);
    ASSERT_TRUE(r) << "upload " << i << ": " << r.error().message();
    ASSERT_EQ(r->body, "released");
  }
  auto read = c->request("POST", "/body", {}, std::string(200 * 1024, 'b'));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->body, "got 204800");
}

TEST_F(H2, OversizedHeaderBlockGets431OnItsStreamOnly) {
  auto s = serve();
  auto c = dial(*s);
  ASSERT_TRUE(c);
  auto fields = [](int n) {
    H2Headers h;  // 10 KiB fields: each one alone is small
    for (int i = 0; i < n; ++i) h.emplace_back("x-big-" + std::to_string(i), std::string(10 * 1024, 'a'));
    return h;
  };
  auto big = c->submit("GET", "/text", fields(8));
  ASSERT_TRUE(big);
  auto fits = c->submit("GET", "/text", fields(4));
  ASSERT_TRUE(fits);
  auto tooLarge = c->response(*big);
  ASSERT_TRUE(tooLarge) << tooLarge.error().message();
  EXPECT_EQ(tooLarge->status, 431);
  auto fine = c->response(*fits);
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_EQ(fine->status, 200);
  EXPECT_EQ(fine->body, "hello");
}

// The handler of a stream hears that its client left, by a reset of the
// stream or by the end of the connection, and the connection (or the
// server) goes on serving.
TEST_F(H2, ResetOrDroppedStreamFiresDone) {
  auto s = serve();
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped connection" : "reset stream");
    const int round = drop ? 2 : 1;
    auto c = dial(*s);
    ASSERT_TRUE(c);
    auto id = c->submit("GET", "/hold");
    ASSERT_TRUE(id);
    auto head = c->head(*id);
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->status, 200);
    auto piece = c->readData(*id);  // flushed while the handler runs on
    ASSERT_TRUE(piece) << piece.error().message();
    EXPECT_EQ(*piece, "open");
    ASSERT_TRUE(routes.started.reaches(round));
    if (drop) {
      c->close();
    } else {
      ASSERT_TRUE(c->reset(*id));
    }
    EXPECT_TRUE(routes.done.reaches(round));
    if (!drop) {
      auto again = c->request("GET", "/text");
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(again->body, "hello");
    }
  }
  EXPECT_EQ(freshGet(*s), 200);
}

// --- flow control ------------------------------------------------------------------

// A response that fills its stream's window while the client reads nothing
// more of it.
struct Stalled {
  std::unique_ptr<H2Client> client;
  std::int32_t stream = 0;
};

Stalled stallFlood(H2& t, RunningServer& s, std::string_view query) {
  Stalled out;
  out.client = t.dial(s);
  if (!out.client) return out;
  auto id = out.client->submit("GET", "/flood" + std::string(query));
  EXPECT_TRUE(id);
  out.stream = id ? *id : 0;
  EXPECT_TRUE(out.client->waitBuffered(out.stream, 65535)) << "the first window's worth never came";
  EXPECT_EQ(out.client->buffered(out.stream), 65535u) << "more than the window was sent";
  return out;
}

TEST_F(H2, StalledStreamHoldsOnlyItself) {
  auto s = serve();
  auto st = stallFlood(*this, *s, "");
  ASSERT_TRUE(st.client);
  auto other = st.client->request("GET", "/text");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->body, "hello");
  EXPECT_EQ(freshGet(*s), 200);
  // Reading again lets the whole response through.
  std::size_t total = 0;
  for (;;) {
    auto piece = st.client->readData(st.stream);
    ASSERT_TRUE(piece) << piece.error().message() << " after " << total;
    if (piece->empty()) break;
    total += piece->size();
  }
  EXPECT_EQ(total, kFloodBlocks * kFloodBlock);
  EXPECT_FALSE(st.client->resetCode(st.stream));
}

TEST_F(H2, WriteDeadlineResetsTheStalledStream) {
  auto s = serve();
  auto st = stallFlood(*this, *s, "?timeout=300");
  ASSERT_TRUE(st.client);
  ASSERT_TRUE(routes.floodFailed.reaches(1)) << "the flush never failed";
  ASSERT_TRUE(st.client->waitClosed(st.stream));
  EXPECT_TRUE(st.client->resetCode(st.stream)) << "the stream ended as if complete";
  auto other = st.client->request("GET", "/text");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->body, "hello");
}

// --- TLS and time limits ---------------------------------------------------------------

TEST_F(H2, ClientCertificatesAsOverHttp1) {
  tls.clientCAs = pemCertificates(dir.read(ca.caFile()));
  ASSERT_EQ(tls.clientCAs.size(), 1u);
  auto s = serve();
  auto mine = ca.issueClient("agent1", "agent-1");

  auto bare = H2Client::connect(s->addr, options());  // no certificate
  if (bare) {
    auto r = (*bare)->request("GET", "/peer");
    EXPECT_FALSE(r && r->status == 200) << "served without a client certificate";
  }

  auto o = options();
  o.tls.certFile = mine.cert;
  o.tls.keyFile = mine.key;
  auto c = dial(*s, o);
  ASSERT_TRUE(c);
  auto r = c->request("GET", "/peer");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "2");  // the client's certificate, then the authority
  std::lock_guard lock(routes.mu);
  ASSERT_EQ(routes.peer.size(), 2u);
  EXPECT_EQ(routes.peer[0], pemCertificates(dir.read(mine.cert)).at(0));
  EXPECT_EQ(routes.peer[1], tls.clientCAs[0]);
}

TEST_F(H2, IdleConnectionAndUnfinishedHeaderBlockAreClosed) {
  struct Case {
    const char* name;
    bool idle;  // else: a header block that never ends
  } cases[] = {{"idle after a request", true}, {"header block never ends", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions opts = untimed();
    if (k.idle) {
      opts.idleTimeout = opts.unadmittedIdleTimeout = 300ms;
    } else {
      opts.readHeaderTimeout = 300ms;
    }
    auto s = serve(opts);
    std::unique_ptr<H2Client> c;
    const auto start = std::chrono::steady_clock::now();
    if (k.idle) {
      c = dial(*s);
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->request("GET", "/text"));
    } else {
      c = dialRaw(*s);
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->sendRaw(headersFrame(1, h2::kEndStream, "GET", "/text")));  // no END_HEADERS
    }
    EXPECT_TRUE(c->closedByPeer());
    if (!k.idle) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "closed for another reason";
    }
  }
}

// --- defences ----------------------------------------------------------------------------

// A client that opens streams past the advertised bound (after it has
// acknowledged it) breaks the protocol: nghttp2 ends that connection with
// GOAWAY PROTOCOL_ERROR (it refuses single streams only while the bound is
// not yet acknowledged), and nothing else is disturbed.
TEST_F(H2, StreamsPastTheBoundEndTheConnection) {
  ServerOptions opts;
  opts.maxConcurrentStreams = 10;
  auto s = serve(opts);
  const auto fdsBefore = openDescriptors();
  {
    auto c = dialRaw(*s);
    ASSERT_TRUE(c);
    std::string burst;
    for (std::uint32_t i = 0; i < 15; ++i) burst += headersFrame(2 * i + 1, h2::kEndStream | h2::kEndHeaders, "GET", "/wait");
    ASSERT_TRUE(c->sendRaw(burst));
    for (;;) {
      auto f = c->readFrame();
      ASSERT_TRUE(f) << f.error().message();
      if (f->type != h2::kGoaway) continue;
      EXPECT_EQ(h2::errorCode(*f), h2::kProtocolError);
      break;
    }
    EXPECT_TRUE(c->closedByPeer());
    EXPECT_EQ(freshGet(*s), 200);
    routes.release(*s);
  }
  ASSERT_TRUE(waitForCount(s->server, 0));
  EXPECT_LE(openDescriptors(), fdsBefore);
}

// Handlers that run on after their streams were reset still count against
// the bound: resetting streams does not make room for more handlers.
TEST_F(H2, ResetStreamsCountWhileTheirHandlersRun) {
  ServerOptions opts;
  opts.maxConcurrentStreams = 4;
  auto s = serve(opts);
  auto c = dial(*s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->request("GET", "/text"));  // the server's SETTINGS are in
  for (int i = 0; i < 4; ++i) {
    auto id = c->submit("GET", "/stubborn");
    ASSERT_TRUE(id);
    ASSERT_TRUE(routes.started.reaches(i + 1));
    ASSERT_TRUE(c->reset(*id));
  }
  auto refused = c->submit("GET", "/text");
  ASSERT_TRUE(refused);
  ASSERT_TRUE(c->waitClosed(*refused));
  EXPECT_EQ(c->resetCode(*refused), h2::kRefusedStream);
  routes.release(*s);
  std::optional<int> status;
  // The handlers end on the I/O thread after the release: until then a new
  // stream may still be refused, never anything else.
  for (int tries = 0; tries < 1000 && !status; ++tries) {
    auto next = c->submit("GET", "/text");
    ASSERT_TRUE(next);
    auto r = c->response(*next);
    ASSERT_TRUE(r) << r.error().message();
    if (r->status != 0) {
      status = r->status;
    } else {
      ASSERT_EQ(c->resetCode(*next), h2::kRefusedStream);
    }
  }
  EXPECT_EQ(status, 200);
}

// Shutting the server down ends open streams through their cancellation,
// then the connection.
TEST_F(H2, ShutdownEndsOpenStreams) {
  auto s = serve();
  auto c = dial(*s);
  ASSERT_TRUE(c);
  auto id = c->submit("GET", "/hold");
  ASSERT_TRUE(id);
  ASSERT_TRUE(routes.started.reaches(1));
  s->server.shutdown();
  EXPECT_TRUE(routes.done.reaches(1));
  auto rest = c->response(*id);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(rest->body, "open");
  EXPECT_TRUE(rest->ended);
  EXPECT_TRUE(c->closedByPeer());
  s.reset();  // serve() returned
}

// Answers a client leaves unread hold at most the connection's bound: an
// answer that does not fit waits for room under the write time-out and is
// then reset, one past the waiting room is reset at once; once the client
// reads, answers fit again.
TEST_F(H2, UnsentAnswersAreBoundedPerConnection) {
  ServerOptions opts = untimed();  // nothing cuts the unread answer
  opts.maxUnsentBytes = 64 * 1024;
  auto s = serve(opts);
  auto c = dial(*s);
  ASSERT_TRUE(c);
  // Past the stream's window of 65,535: the rest stays queued, unsent.
  auto unread = c->submit("GET", "/big?n=300000");
  ASSERT_TRUE(unread);
  ASSERT_TRUE(c->waitBuffered(*unread, 65535));
  auto refused = c->request("GET", "/big?n=1000&timeout=200");
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->resetCode, h2::kCancel);
  EXPECT_TRUE(refused->body.empty());
  // Answers waiting for room are bounded too: beside one that waits (with
  // no time limit), the next that does not fit is reset at once.
  auto waiting = c->submit("GET", "/big?n=40000");
  ASSERT_TRUE(waiting);
  auto dropped = c->request("GET", "/big?n=30000");
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_EQ(dropped->resetCode, h2::kCancel);
  // The queued answer was never cut: read whole, it makes room again, and
  // the waiting one goes.
  auto whole = c->response(*unread);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->body.size(), 300000u);
  auto waited = c->response(*waiting);
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_EQ(waited->body.size(), 40000u);
  auto fits = c->request("GET", "/big?n=1000");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  EXPECT_EQ(fits->body.size(), 1000u);
}

// Each attack ends with the attacking connection closed (with a GOAWAY,
// where it still gets through), the server serving others, and nothing of
// the connection left behind.
TEST_F(H2, FloodsCloseTheAttackingConnection) {
  struct Case {
    const char* name;
    std::string opening;                                // sent once, after the handshake
    std::function<std::string(std::uint32_t)> frame;    // the i-th frame of the flood
    bool reading;                                       // takes in what the server sends meanwhile
  };
  const std::string ping = h2::frame(h2::kPing, 0, 0, "12345678");
  const std::string settings = h2::frame(h2::kSettings, 0, 0);
  std::vector<Case> cases = {
      {"rapid reset", "",
       [](std::uint32_t i) {
         return headersFrame(2 * i + 1, h2::kEndStream | h2::kEndHeaders, "GET", "/wait") +
                h2::rstStream(2 * i + 1, h2::kCancel);
       },
       true},
      {"PING, reading the acks", "", [&](std::uint32_t) { return ping; }, true},
      {"PING, not reading", "", [&](std::uint32_t) { return ping; }, false},
      {"SETTINGS, reading the acks", "", [&](std::uint32_t) { return settings; }, true},
      {"SETTINGS, not reading", "", [&](std::uint32_t) { return settings; }, false},
      {"WINDOW_UPDATE", "", [](std::uint32_t) { return h2::frame(h2::kWindowUpdate, 0, 0, std::string("\0\0\0\1", 4)); },
       true},
      {"empty DATA", headersFrame(1, h2::kEndHeaders, "POST", "/wait"),
       [](std::uint32_t) { return h2::frame(h2::kData, 0, 1); }, true},
      {"empty CONTINUATION", headersFrame(1, h2::kEndStream, "GET", "/wait"),
       [](std::uint32_t) { return h2::frame(h2::kContinuation, 0, 1); }, true},
  };
  auto s = serve(untimed());  // no time limit ends anything here
  constexpr std::uint32_t kFrames = 20000, kBatch = 100;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(waitForCount(s->server, 0));
    const auto fdsBefore = openDescriptors();
    {
      auto c = dialRaw(*s);
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->sendRaw(k.opening));
      for (std::uint32_t i = 0; i < kFrames && !c->goaway(); i += kBatch) {
        std::string batch;
        for (std::uint32_t j = i; j < i + kBatch; ++j) batch += k.frame(j);
        if (!c->sendRaw(batch, H2Client::kWait, k.reading)) break;  // the server closed
        if (k.reading && !c->drain()) break;
      }
      EXPECT_TRUE(c->closedByPeer()) << "the connection survived " << kFrames << " frames";
      if (std::string_view(k.name) == "rapid reset") {
        EXPECT_EQ(c->goaway(), h2::kEnhanceYourCalm);
      } else if (c->goaway()) {
        EXPECT_NE(*c->goaway(), h2::kNoError);
      }
      EXPECT_EQ(freshGet(*s), 200);
    }
    ASSERT_TRUE(waitForCount(s->server, 0));
    EXPECT_LE(openDescriptors(), fdsBefore);
  }
}

// nghttp2's large buffer lives in a mapping of its own whose pages an idle
// session gives back; the allocator must still behave as malloc's family.
TEST(SessionMemory, LargeBlocksAreMappedAndStayUsableAfterIdle) {
  detail::SessionMemory m;
  auto* big = static_cast<char*>(m.resize(nullptr, 16394));  // how nghttp2 asks for it
  ASSERT_NE(big, nullptr);
  auto* small = static_cast<char*>(m.allocateZeroed(10, 10));
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small[99], 0);
  std::memset(big, 'x', 16394);
  m.touched();
  m.idle();  // the contents may go; the block stays valid
  std::memset(big, 'y', 16394);
  auto* grown = static_cast<char*>(m.resize(big, 40000));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::string_view(grown, 16394), std::string(16394, 'y'));
  EXPECT_EQ(m.resize(grown, 100), grown);  // shrinking keeps the block
  EXPECT_EQ(m.allocateZeroed(std::numeric_limits<std::size_t>::max() / 2, 4), nullptr);
  m.release(grown);
  m.release(small);
  m.release(nullptr);
}

}  // namespace
}  // namespace zonewarden::http

