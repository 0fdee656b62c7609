#include "http/server.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <filesystem>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <sys/resource.h>
#include <thread>

#include "core/log.hpp"
#include "http/connection.hpp"
#include "http/router.hpp"
#include "http/running_server.hpp"
#include "http/worker_pool.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"
#include "support/test_ca.hpp"

namespace zonewarden::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::HttpClient;
using namespace test_support;

TEST(Router, AnswersNotFoundAndMethodNotAllowed) {
  Router r;
  r.handle("GET", "/a", text("get a"));
  r.handle("POST", "/a", text("post a"));
  RunningServer s(r.handler());
  auto c = s.dial();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* allow;
  } cases[] = {
      {"GET", "/a", 200, "get a", ""},
      {"POST", "/a?x=1", 200, "post a", ""},
      {"GET", "/b", 404, "404 page not found\n", ""},
      {"GET", "/a/", 404, "404 page not found\n", ""},  // exact paths only
      {"DELETE", "/a", 405, "Method Not Allowed\n", "GET, POST"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c->send(k.method, k.target));
    auto res = c->readResponse();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, k.status) << k.method << " " << k.target;
    EXPECT_EQ(res->body, k.body);
    EXPECT_EQ(res->header("Allow"), k.allow);
  }
}

// Echoes what the handler saw of the request.
asio::awaitable<void> echoRequest(Request& req, ResponseWriter& w) {
  w.header().set("mcp-protocol-version", "2025-06-18");
  w.header().set("content-type", "text/plain");
  w.write(req.method + " " + req.path + " q=" + req.rawQuery + " s=" + req.queryValue("sessionId") +
          " h=" + std::string(req.headers.get("MCP-SESSION-ID")) + " tls=" + (req.tls ? "1" : "0") +
          " peer=" + req.remoteAddr);
  co_return;
}

TEST(Server, KeepAliveCaseInsensitiveHeadersOnBothFamilies) {
  for (std::string host : {"127.0.0.1", "[::1]"}) {
    RunningServer s(echoRequest, {}, nullptr, host + ":0");
    ASSERT_NE(s.addr.find(host + ":"), std::string::npos) << s.addr;
    ASSERT_NE(s.addr.substr(host.size() + 1), "0");
    auto c = s.dial();
    std::string firstPeer;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(c->send("GET", "/p%20x?sessionId=a%2Bb&y=2", {{"mcp-session-id", "abc"}}));
      auto res = c->readResponse();
      ASSERT_TRUE(res) << res.error().message();
      ASSERT_EQ(res->status, 200);
      std::string peer = res->body.substr(res->body.find("peer=") + 5);
      EXPECT_EQ(res->body, "GET /p x q=sessionId=a%2Bb&y=2 s=a+b h=abc tls=0 peer=" + peer);
      EXPECT_EQ(peer.rfind(host + ":", 0), 0u) << peer;
      if (i == 0) firstPeer = peer;
      EXPECT_EQ(peer, firstPeer);  // the same connection served all three
      bool canonical = false;
      for (const auto& [k, v] : res->headers) canonical |= k == "Mcp-Protocol-Version";
      EXPECT_TRUE(canonical);
      EXPECT_EQ(res->header("Content-Length"), std::to_string(res->body.size()));
    }
    EXPECT_EQ(s.server.connectionCount(), 1u);
  }
}

// HEAD gets the header a GET would get, Content-Length included, and no
// body: the next request on the connection is read from a clean stream.
TEST(Server, HeadAnnouncesTheLengthItOmits) {
  RunningServer s(text("hello"));
  auto c = s.dial();
  ASSERT_TRUE(c->send("HEAD", "/"));
  auto head = c->readHead();
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "5");
  ASSERT_TRUE(c->send("GET", "/"));
  auto get = c->readResponse();
  ASSERT_TRUE(get) << get.error().message();
  EXPECT_EQ(get->body, "hello");
}

TEST(Server, MalformedAndOversizedHeadersAreRefused) {
  ServerOptions opts;
  opts.maxHeaderBytes = 1024;
  RunningServer s(text("ok"), opts);
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Header Line\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& k : cases) {
    auto c = s.dial();
    ASSERT_TRUE(c->sendRaw(k.raw));
    auto res = c->readResponse();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, k.status);
    EXPECT_TRUE(c->closedByPeer());
  }
  auto c = s.dial();  // still serving
  ASSERT_TRUE(c->send("GET", "/"));
  EXPECT_EQ(c->readResponse()->body, "ok");
}

TEST(Server, SlowHeaderIsCutOffWhileOthersAreServed) {
  ServerOptions opts;
  opts.readHeaderTimeout = 300ms;
  RunningServer s(text("ok"), opts);
  auto silent = s.dial();
  auto slow = s.dial();
  ASSERT_TRUE(slow->sendRaw("GET / HTTP/1.1\r\nHost: x\r\n"));
  auto start = std::chrono::steady_clock::now();
  auto other = s.dial();
  ASSERT_TRUE(other->send("GET", "/"));
  EXPECT_EQ(other->readResponse()->status, 200);
  EXPECT_TRUE(slow->closedByPeer(5s));
  EXPECT_TRUE(silent->closedByPeer(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(Server, IdleKeepAliveConnectionIsClosed) {
  ServerOptions opts;
  opts.idleTimeout = 300ms;
  RunningServer s(text("ok"), opts);
  auto c = s.dial();
  ASSERT_TRUE(c->send("GET", "/"));
  ASSERT_EQ(c->readResponse()->status, 200);
  EXPECT_TRUE(c->closedByPeer(5s));
}

// Reads at most limit+1 bytes and answers 413 past the limit, as the
// streamable endpoint does.
Handler limitedBody(std::size_t limit) {
  return [limit](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    auto body = co_await req.readBody(limit + 1);
    if (!body) {
      textError(w, 400, body.error().message());
    } else if (body->size() > limit) {
      textError(w, 413, "too large");
    } else {
      w.write("got " + std::to_string(body->size()));
    }
  };
}

// Sends a request from a second thread while the test reads the answer, as
// a real client does: the server may answer before the body is through.
class Upload {
 public:
  Upload(HttpClient& c, std::string head, std::size_t bodySize)
      : thread_([this, &c, head = std::move(head), bodySize] {
          if (!c.sendRaw(head)) return;
          const std::string block(64 * 1024, 'x');
          for (std::size_t sent = 0; sent < bodySize; sent += block.size()) {
            if (stop_ || !c.sendRaw(std::string_view(block).substr(0, bodySize - sent))) return;
          }
          complete_ = true;
        }) {}
  ~Upload() { finish(); }
  // Stops sending, as a client that has its answer does, and tells whether
  // the whole body went out.
  bool finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return complete_;
  }

 private:
  std::atomic<bool> stop_{false};
  bool complete_ = false;
  std::thread thread_;
};

TEST(Server, BodyLimitIsTheHandlersChoice) {
  constexpr std::size_t kLimit = 1048576;
  RunningServer s(limitedBody(kLimit), untimed());  // the rest of a body may take its time
  struct Case {
    std::size_t size;
    int status;
    bool reusable;
  } cases[] = {
      {0, 200, true},
      {kLimit, 200, true},
      {kLimit + 1, 413, true},          // read whole: the connection survives
      {kLimit + 5000, 413, true},       // a small rest is drained after the answer
      {kLimit + 4000000, 413, false},   // a large rest closes the connection
  };
  for (const auto& k : cases) {
    auto c = s.dial();
    Upload up(*c, "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(k.size) + "\r\n\r\n", k.size);
    auto res = c->readResponse();
    ASSERT_TRUE(res) << k.size << ": " << res.error().message();
    EXPECT_EQ(res->status, k.status) << k.size;
    if (k.status == 200) {
      EXPECT_EQ(res->body, "got " + std::to_string(k.size));
    }
    if (k.reusable) {
      EXPECT_NE(res->header("Connection"), "close") << k.size;
      EXPECT_TRUE(up.finish()) << k.size << ": the server takes the whole body";
      ASSERT_TRUE(c->send("GET", "/"));
      auto next = c->readResponse();
      ASSERT_TRUE(next) << k.size << ": " << next.error().message();
      EXPECT_EQ(next->body, "got 0");
    } else {
      EXPECT_EQ(res->header("Connection"), "close") << k.size;
      // The answer is followed by an orderly end, not by a reset; the
      // upload's last writes may fail once the server stops reading.
      EXPECT_TRUE(c->closedByPeer()) << k.size;
    }
  }
}

TEST(Server, ChunkedAndContinuedBodies) {
  RunningServer s(limitedBody(10));
  auto c = s.dial();
  ASSERT_TRUE(c->sendRaw("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  EXPECT_EQ(c->readResponse()->body, "got 5");
  ASSERT_TRUE(c->sendRaw("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nc\r\nabcdefghijkl\r\n0\r\n\r\n"));
  EXPECT_EQ(c->readResponse()->status, 413);
  // The body follows only after the server asked for it.
  ASSERT_TRUE(c->sendRaw("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto cont = c->readHead();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c->sendRaw("wxyz"));
  EXPECT_EQ(c->readResponse()->body, "got 4");
}

TEST(Server, HandlerExceptionBecomes500) {
  RunningServer s([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.write("partial");
    throw std::runtime_error("boom");
    co_return;
  });
  auto c = s.dial();
  ASSERT_TRUE(c->send("GET", "/"));
  auto res = c->readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "Internal Server Error\n");
}

TEST(Server, BlockingWorkDoesNotStallOtherConnections) {
  WorkerPool pool;
  std::promise<void> release;
  auto released = release.get_future().share();
  Router r;
  // Captures by reference: GCC 12 may destroy a by-value argument of a
  // coroutine called inside a co_await expression twice.
  r.handle("GET", "/slow", [&pool, &released](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    int v = co_await runBlocking(pool, [&released] {
      released.wait();
      return 42;
    });
    w.write(std::to_string(v));
  });
  r.handle("GET", "/fast", text("fast"));
  RunningServer s(r.handler());  // one I/O thread: blocking it would stall everything
  auto slow = s.dial();
  ASSERT_TRUE(slow->send("GET", "/slow"));
  for (int i = 0; i < 3; ++i) {
    auto fast = s.dial();
    ASSERT_TRUE(fast->send("GET", "/fast"));
    auto res = fast->readResponse(5000ms);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "fast");
  }
  release.set_value();
  auto res = slow->readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "42");
}

// Streams "first", then waits for the end of the request, then says "bye".
struct StreamProbe {
  std::promise<void> ended;
  Handler handler() {
    return [this](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      EXPECT_TRUE(w.canStream());
      w.header().set("content-type", "text/event-stream");
      w.write("first");
      auto st = co_await w.flush();
      EXPECT_TRUE(st);
      co_await req.waitDone();
      EXPECT_TRUE(req.done.cancelled());
      w.write("bye");
      ended.set_value();
    };
  }
};

TEST(Server, StreamDeliversFlushesAndNoticesClientLeaving) {
  StreamProbe probe;
  auto ended = probe.ended.get_future();
  RunningServer s(probe.handler());
  auto c = s.dial();
  ASSERT_TRUE(c->send("GET", "/events"));
  auto head = c->readHead();
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->chunked);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  auto chunk = c->readChunk();
  ASSERT_TRUE(chunk) << chunk.error().message();
  EXPECT_EQ(*chunk, "first");
  EXPECT_EQ(ended.wait_for(200ms), std::future_status::timeout);  // still waiting
  c->close();
  EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
}

TEST(Server, ShutdownEndsOpenStreams) {
  StreamProbe probe;
  auto ended = probe.ended.get_future();
  auto s = std::make_unique<RunningServer>(probe.handler());
  auto c = s->dial();
  ASSERT_TRUE(c->send("GET", "/events"));
  ASSERT_TRUE(c->readHead());
  ASSERT_EQ(*c->readChunk(), "first");
  s->server.shutdown();
  EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(*c->readChunk(), "bye");   // written after the cancellation
  EXPECT_EQ(*c->readChunk(), "");      // the last chunk
  EXPECT_TRUE(c->closedByPeer());
  s.reset();  // serve() returned
}

TEST(Server, WriteTimeoutEndsAStalledReader) {
  std::promise<std::string> failed;
  RunningServer s([&failed](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.setWriteTimeout(200ms);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 200; ++i) {
      w.write(block);
      auto st = co_await w.flush();
      if (!st) {
        failed.set_value(st.error().message());
        co_return;
      }
    }
    failed.set_value("never blocked");
  });
  auto c = s.dial();
  ASSERT_TRUE(c->send("GET", "/"));  // and never read the answer
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_NE(f.get(), "never blocked");
}

TEST(Server, ClientsThatVanishLeakNothing) {
  Router r;
  r.handle("POST", "/body", limitedBody(1 << 20));
  r.handle("GET", "/stream", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    w.write("x");
    if (co_await w.flush()) co_await req.waitDone();
  });
  RunningServer s(r.handler());
  auto before = openDescriptors();
  for (int round = 0; round < 50; ++round) {
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (std::string raw : {"GET / HTTP/1.1\r\nHo", "POST /body HTTP/1.1\r\nContent-Length: 1000\r\n\r\nabc",
                            "GET /stream HTTP/1.1\r\n\r\n", "\x16\x03\x01garbage\r\n\r\n"}) {
      clients.push_back(s.dial());
      ASSERT_TRUE(clients.back()->sendRaw(raw));
    }
    ASSERT_TRUE(clients[2]->readHead());  // the stream is open
  }
  EXPECT_TRUE(waitForCount(s.server, 0));
  EXPECT_LE(openDescriptors(), before);
  auto c = s.dial();
  ASSERT_TRUE(c->send("POST", "/body", {}, "hello"));
  EXPECT_EQ(c->readResponse()->body, "got 5");
}

// A thousand connections at once, half silent since their accept and half
// idle after one request: the others are served meanwhile, every one is
// closed by its time limit, and a second round leaves descriptors and
// memory where the first did.
TEST(Server, AThousandIdleConnectionsAreServedAroundAndClosed) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 4096));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_GE(lim.rlim_cur, 2100u) << "needs descriptors for both ends of 1,000 connections";

  ServerOptions opts;
  opts.readHeaderTimeout = 1s;
  opts.idleTimeout = 1s;
  RunningServer s(text("ok"), opts);
  const auto fdsBefore = openDescriptors();
  std::size_t rssAfterFirst = 0;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<HttpClient>> idle;
    for (int i = 0; i < 1000; ++i) {
      idle.push_back(s.dial());
      ASSERT_TRUE(idle.back());
      if (i % 2 == 1) {
        ASSERT_TRUE(idle.back()->send("GET", "/"));
        ASSERT_EQ(idle.back()->readResponse()->status, 200);
      }
    }
    auto other = s.dial();
    ASSERT_TRUE(other->send("GET", "/"));
    EXPECT_EQ(other->readResponse()->status, 200);
    for (auto& c : idle) ASSERT_TRUE(c->closedByPeer(10s));
    idle.clear();
    other.reset();
    ASSERT_TRUE(waitForCount(s.server, 0));
    EXPECT_LE(openDescriptors(), fdsBefore) << "round " << round;
    if (round == 0) rssAfterFirst = residentKiB();
  }
  // Under a sanitizer the leak check runs at exit instead.
  if (!kSanitized) {
    EXPECT_LE(residentKiB(), rssAfterFirst + 1024) << "the second round grew the process";
  }
}

// The server's own loops (accepting, the deadline sweep) run through
// spawnLoop: one that fails is logged and stops the server, and serve()
// returns its error, so the service exits non-zero instead of looking
// alive while it no longer accepts.
TEST(Server, AFailedLoopStopsTheServerWithItsError) {
  std::mutex mu;
  std::string logged;
  core::setLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged += line;
  });
  RunningServer s(text("ok"));
  auto c = s.dial();
  ASSERT_TRUE(c->send("GET", "/"));
  ASSERT_EQ(c->readResponse()->status, 200);
  detail::spawnLoop(
      s.ioc.get_executor(),
      []() -> asio::awaitable<void> {
        throw std::runtime_error("no more descriptors");
        co_return;
      }(),
      "accept loop", [&s](core::Error why) { s.server.fail(std::move(why)); });
  s.thread.join();
  core::setLogSink({});
  ASSERT_FALSE(s.served);
  EXPECT_EQ(s.served.error().message(), "http: accept loop failed: no more descriptors");
  std::lock_guard lock(mu);
  EXPECT_NE(logged.find("http: accept loop failed: no more descriptors; stopping the server"), std::string::npos)
      << logged;
  EXPECT_TRUE(c->closedByPeer());  // its connections are closed too
}

TEST(Server, ListenErrors) {
  asio::io_context ioc;
  Server s(ioc, text(""));
  auto taken = s.listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  for (const std::string& bad : std::vector<std::string>{"127.0.0.1", "127.0.0.1:99999", "127.0.0.1:http", *taken}) {
    auto r = s.listen(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message().rfind("listen tcp " + bad + ": ", 0), 0u) << r.error().message();
  }
}

// --- TLS -------------------------------------------------------------------

struct TlsFixture : ::testing::Test {
  test::TempDir dir;
  test::TestCa ca{dir.path()};
  TlsSettings settings{ca.server().cert, ca.server().key, {}};
  test::ClientTls client{ca.caFile(), "", "", 0};

  void requireClientCerts() {
    auto pem = dir.read(ca.caFile());
    settings.clientCAs = pemCertificates("junk\n" + pem + "-----BEGIN OTHER-----\nAAAA\n-----END OTHER-----\n");
    ASSERT_EQ(settings.clientCAs.size(), 1u);
  }
  // A request over a fresh connection: the status, or -1 when refused.
  int statusOf(RunningServer& s, const test::ClientTls& tls) {
    auto c = HttpClient::connect(s.addr, &tls);
    if (!c) return -1;
    if (!(*c)->send("GET", "/")) return -1;
    auto res = (*c)->readResponse(5000ms);
    return res ? res->status : -1;
  }
};

std::string subjectCN(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  char cn[256] = "";
  if (cert != nullptr) X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  X509_free(cert);
  return cn;
}

TEST_F(TlsFixture, ServesHttpsWithAVerifiedServerCertificate) {
  RunningServer s(echoRequest, {}, &settings);
  auto c = HttpClient::connect(s.addr, &client);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->peerCommonName(), "localhost");
  for (int i = 0; i < 2; ++i) {  // kept alive under TLS too
    ASSERT_TRUE((*c)->send("GET", "/x"));
    auto res = (*c)->readResponse();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_NE(res->body.find("tls=1"), std::string::npos);
  }
}

TEST_F(TlsFixture, RequiredClientCertificates) {
  requireClientCerts();
  std::promise<std::vector<std::string>> seen;
  std::atomic<bool> once{false};
  RunningServer s(
      [&](Request& req, ResponseWriter&) -> asio::awaitable<void> {
        if (!once.exchange(true)) seen.set_value(req.peerCertificates);
        co_return;
      },
      {}, &settings, "[::1]:0");

  EXPECT_EQ(statusOf(s, client), -1);  // no certificate
  test::TestCa other(dir.path(), "other");
  auto stranger = other.issueClient("stranger", "agent-x");
  EXPECT_EQ(statusOf(s, {ca.caFile(), stranger.cert, stranger.key, 0}), -1);

  auto mine = ca.issueClient("agent1", "agent-1", {"DNS:a.example"});
  EXPECT_EQ(statusOf(s, {ca.caFile(), mine.cert, mine.key, 0}), 200);
  auto chain = seen.get_future().get();
  ASSERT_EQ(chain.size(), 2u);  // the client's certificate, then the authority
  EXPECT_EQ(subjectCN(chain[0]), "agent-1");
  EXPECT_EQ(subjectCN(chain[1]), "test Test CA");
}

// Clients resume sessions (Node's HTTP client does by default); a resumed
// session must still show the certificate its first handshake verified.
TEST_F(TlsFixture, ResumedSessionKeepsItsClientCertificate) {
  requireClientCerts();
  std::mutex mu;
  std::vector<std::vector<std::string>> seen;
  RunningServer s(
      [&](Request& req, ResponseWriter&) -> asio::awaitable<void> {
        std::lock_guard lock(mu);
        seen.push_back(req.peerCertificates);
        co_return;
      },
      {}, &settings);
  auto mine = ca.issueClient("agent1", "agent-1");
  // TLS 1.3 (tickets after the handshake) and TLS 1.2 (inside it).
  for (int version : {0, TLS1_2_VERSION}) {
    test::ClientTls tls{ca.caFile(), mine.cert, mine.key, version};
    for (int round = 0; round < 2; ++round) {
      auto c = HttpClient::connect(s.addr, &tls);
      ASSERT_TRUE(c) << c.error().message();
      ASSERT_TRUE((*c)->send("GET", "/"));
      auto res = (*c)->readResponse();  // also takes in TLS 1.3 session tickets
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ((*c)->resumed(), round == 1) << version;
      if (round == 0) tls.resume = (*c)->session();
      (*c)->shutdownTls();
    }
    SSL_SESSION_free(static_cast<SSL_SESSION*>(tls.resume));
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& chain : seen) {
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(subjectCN(chain[0]), "agent-1");
  }
}

TEST_F(TlsFixture, OldProtocolVersionsAreRefused) {
  RunningServer s(text("ok"), {}, &settings);
  auto old = client;
  old.maxVersion = TLS1_1_VERSION;
  auto c = HttpClient::connect(s.addr, &old);
  ASSERT_FALSE(c);
  // Refused by the server's alert, not by this client's own settings.
  EXPECT_NE(c.error().message().find("alert protocol version"), std::string::npos) << c.error().message();
  EXPECT_EQ(statusOf(s, client), 200);
}

// A client that never finishes its handshake is cut off at the limit,
// while others are served.
TEST_F(TlsFixture, HandshakeTimeLimit) {
  ServerOptions opts;
  opts.tlsHandshakeTimeout = 300ms;
  RunningServer s(text("ok"), opts, &settings);
  auto silent = s.dial();  // plain TCP: never says hello
  auto partial = s.dial();
  ASSERT_TRUE(partial->sendRaw(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
  EXPECT_EQ(statusOf(s, client), 200);
  EXPECT_TRUE(silent->closedByPeer());
  EXPECT_TRUE(partial->closedByPeer());
  EXPECT_TRUE(waitForCount(s.server, 0));
}

TEST_F(TlsFixture, BadKeyMaterialIsAnError) {
  asio::io_context ioc;
  Server srv(ioc, text(""));
  auto missing = srv.enableTls({dir.path("nope.pem"), ca.server().key, {}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("nope.pem"), std::string::npos);
  auto mismatch = srv.enableTls({ca.server().cert, ca.issueClient("c", "c").key, {}});
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().message().find("mismatch"), std::string::npos) << mismatch.error().message();
}

}  // namespace
}  // namespace zonewarden::http
