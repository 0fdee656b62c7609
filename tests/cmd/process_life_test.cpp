// How the running service ends: SIGTERM and SIGINT stop it gracefully (no
// new connections or requests, streams end, a call in flight is answered,
// status 0), and a second signal ends it at once.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "serve_process.hpp"

namespace zonewarden {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStopping = "; stopping: calls in flight get 10s to finish";

TEST(ProcessLife, TermOrIntEndStreamsAndExitZero) {
  const std::string bin = test::serviceBinary();
  ASSERT_FALSE(bin.empty()) << "ZW_BINARY not set";
  test::Installation inst(bin);
  for (auto [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(name);
    test::ServeProcess p(bin, inst);
    ASSERT_FALSE(p.addr.empty());
    EXPECT_EQ(p.call(inst.readToken, "GET", "/healthz").status, 200);

    auto stream = p.dial(inst.readToken);
    ASSERT_TRUE(stream->send("GET", "/mcp/sse"));
    auto head = stream->readHead();
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 200);
    ASSERT_TRUE(stream->readChunk());  // the endpoint event

    p.signal(sig);
    auto last = stream->readChunk();
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, "");  // the stream's end
    EXPECT_EQ(p.wait(), 0) << p.log();
    EXPECT_TRUE(p.waitLog(std::string("zonewarden: ") + name + std::string(kStopping)));
  }
}

// The service with "test.hold", one call of it in flight, held until the
// test writes its named pipe.
struct HeldCall {
  HeldCall() : inst(test::holdBinary()), fifo(inst.dir.path("release")), p(test::holdBinary(), inst) {
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    caller = p.dial(inst.adminToken);
    EXPECT_TRUE(caller->send("POST", "/mcp/message", {},
                             R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"test.hold",)"
                             R"("arguments":{"fifo":")" + fifo + "\"}}}"));
    EXPECT_TRUE(p.waitLog("test.hold: waiting on"));
  }
  void release(std::string_view text) const {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  test::Installation inst;
  std::string fifo;
  test::ServeProcess p;
  std::unique_ptr<test::HttpClient> caller;
};

TEST(ProcessLife, CallInFlightIsAnsweredAfterTerm) {
  HeldCall h;
  ASSERT_FALSE(h.p.addr.empty());
  auto idle = h.p.dial(h.inst.readToken);
  ASSERT_TRUE(idle->send("GET", "/healthz"));
  ASSERT_EQ(idle->readResponse()->status, 200);

  h.p.signal(SIGTERM);
  ASSERT_TRUE(h.p.waitLog(std::string("zonewarden: SIGTERM") + std::string(kStopping)));
  // A kept-alive connection gets no new request served, and new connections
  // are refused once the listening socket has closed.
  ASSERT_TRUE(idle->send("GET", "/healthz"));
  auto refused = idle->readResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  bool closed = false;
  for (int i = 0; i < 1000 && !closed; ++i) {
    closed = !test::HttpClient::connect(h.p.addr);
    if (!closed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closed);

  h.release("done");
  auto answer = h.caller->readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find(R"({\"released\":\"done\"})"), std::string::npos) << answer->body;
  EXPECT_EQ(h.p.wait(), 0) << h.p.log();
  EXPECT_EQ(h.p.log().find("still running"), std::string::npos) << h.p.log();
}

TEST(ProcessLife, SecondSignalEndsAtOnce) {
  HeldCall h;
  ASSERT_FALSE(h.p.addr.empty());
  h.p.signal(SIGTERM);
  ASSERT_TRUE(h.p.waitLog(std::string("zonewarden: SIGTERM") + std::string(kStopping)));
  h.p.signal(SIGINT);
  EXPECT_EQ(h.p.wait(), 1);
  EXPECT_TRUE(h.p.waitLog("zonewarden: SIGINT again; exiting now"));
  // Neither answered nor cancelled by the grace: cut off where it was.
  EXPECT_EQ(h.p.log().find("still running"), std::string::npos) << h.p.log();
  EXPECT_TRUE(h.caller->closedByPeer());
}

}  // namespace
}  // namespace zonewarden
