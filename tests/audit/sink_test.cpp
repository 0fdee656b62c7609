/*
 * Exercises the Sink that appends hash-chained entries to a trail descriptor and flushes them. The
 * tests cover chaining, the line limit, and how the sink responds to a failed write, a failed
 * flush or a removed file. They also cover head logging, concurrent writers sharing flushes,
 * closing, and the keyed digest. Each test writes through Write, then reads the file back with
 * lines, recomputes hashes with recompute, or runs Verify over it. After a write, flush or removal
 * failure, later Writes return the first error again and append nothing.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audit/sink.hpp"
#include "audit/verify.hpp"
#include "audit_support.hpp"
#include "core/log.hpp"

namespace zonewarden::audit {
namespace {

using test::lines;
using test::recompute;
using test::sinkAt;

// Writing a then b links them. a's line has no prevEntryHash because the chain starts empty, b's
// line carries a's hash, and recompute agrees with the hashes Write stored in each entry.
TEST(Sink, ChainOfTwoEntriesRecomputedIndependently) {
  zonewarden::test::TempDir dir;
  auto s = sinkAt(dir.path("trail"));
  Entry a = New("ping", "tool", "ping", "success");
  Entry b = New("dns.zones", "tool", "dns.zones", "failure");
  ASSERT_TRUE(s->Write(a));
  ASSERT_TRUE(s->Write(b));
  auto got = lines(dir.read("trail"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].find("prevEntryHash"), std::string::npos);
  EXPECT_NE(got[1].find("\"prevEntryHash\":\"" + a.EntryHash + "\""), std::string::npos);
  EXPECT_EQ(recompute("", got[0]), a.EntryHash);
  EXPECT_EQ(recompute(a.EntryHash, got[1]), b.EntryHash);
  EXPECT_EQ(b.PrevEntryHash, a.EntryHash);
  EXPECT_EQ(s->Prev(), b.EntryHash);
  // The line is the entry's JSON, with both hashes, and a newline.
  EXPECT_EQ(got[1], *encode(b));
}

TEST(Sink, LineLimitRefusesWithoutPoisoning) {
  zonewarden::test::TempDir dir;
  auto s = sinkAt(dir.path("trail"));
  Entry a = New("a", "tool", "a", "success");
  ASSERT_TRUE(s->Write(a));

  // An entry padded so that its line, newline included, is exactly the limit.
  Entry big = New("b", "tool", "b", "success");
  big.After = {{"pad", ""}};
  // Sealing with the same prev and key the sink uses fills both hash members, which are
  // fixed-length hex. That way encode(big) has the size of the line Write will produce, apart from
  // the pad.
  ASSERT_TRUE(big.Line(a.EntryHash, sealKey("k")));
  // Because the pad starts empty, need is the number of pad bytes that make the line plus its
  // newline exactly kMaxLine.
  std::size_t need = kMaxLine - 1 - encode(big)->size();
  // One byte more makes the line alone kMaxLine bytes, the length the message reports, so with its
  // newline it passes the limit.
  big.After["pad"] = std::string(need + 1, 'x');
  auto over = s->Write(big);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "audit: entry " + big.ID + " is 1048576 bytes, over the 1048576 limit");

  big.After["pad"] = std::string(need, 'x');
  // The refused entry left the chain where it was, so the same entry at the limit is accepted and
  // still links to a.
  ASSERT_TRUE(s->Write(big));  // not poisoned
  EXPECT_EQ(big.PrevEntryHash, a.EntryHash);
  Entry c = New("c", "tool", "c", "success");
  ASSERT_TRUE(s->Write(c));
  EXPECT_EQ(c.PrevEntryHash, big.EntryHash);

  std::string text = dir.read("trail");
  auto got = lines(text);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].size() + 1, kMaxLine);
  // Verify reads the trail back and finds three linked entries, the full-size one included.
  core::fs::Fd fd(::open(dir.path("trail").c_str(), O_RDONLY));
  auto v = Verify(fd.get());
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->ok()) << v->why;
  EXPECT_EQ(v->entries, 3u);
}

TEST(Sink, FailedWritePoisonsForGood) {
  // Writes to /dev/full fail with ENOSPC, giving a failed write without filling a disk.
  core::fs::Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  Sink s(std::move(full), "/dev/full", {}, "k");
  Entry e = New("ping", "tool", "ping", "success");
  auto first = s.Write(e);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message().rfind("audit: trail may be truncated after a failed write: write /dev/full: ", 0), 0u)
      << first.error().message();
  EXPECT_EQ(first.error().sysErrno(), ENOSPC);
  Entry f = New("ping", "tool", "ping", "success");
  auto again = s.Write(f);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), first.error().message());
  // Prev stays empty because neither entry entered the chain.
  EXPECT_EQ(s.Prev(), "");
}

TEST(Sink, FailedFlushPoisonsAndWritesNothingMore) {
  // A pipe takes the write but cannot be forced to storage.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  core::fs::Fd reader(p[0]);
  // Nonblocking, so the final read returns EAGAIN instead of hanging when the sink has written
  // nothing more.
  ASSERT_EQ(::fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
  Sink s(core::fs::Fd(p[1]), "pipe", {}, "k");
  Entry e = New("ping", "tool", "ping", "success");
  auto first = s.Write(e);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message().rfind("audit: entry written but not durable: fsync pipe: ", 0), 0u)
      << first.error().message();
  char buf[4096];
  // The first entry's whole line reached the pipe before the fsync failed.
  ssize_t n = ::read(p[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(buf[n - 1], '\n');
  EXPECT_EQ(s.Prev(), "");  // the chain does not move past an entry not made durable

  for (int i = 0; i < 2; ++i) {
    Entry f = New("ping", "tool", "ping", "success");
    auto again = s.Write(f);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), first.error().message());
  }
  // Neither retry put anything into the pipe.
  EXPECT_EQ(::read(p[0], buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
}

// Collects every core log line for as long as it lives and clears the log sink on destruction. It
// is created after setup, so it holds only lines logged from then on.
struct LogLines {
  LogLines() {
    core::setLogSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~LogLines() { core::setLogSink({}); }
  std::vector<std::string> lines;
};

// Entries written on into a deleted or replaced file would vanish without
// a trace: the sink notices and stops, as after a failed write.
TEST(Sink, RemovedOrReplacedTrailPoisons) {
  // Covers both ways the trail can go: unlinked, or renamed aside with an empty file put at its
  // path.
  for (bool replace : {false, true}) {
    zonewarden::test::TempDir dir;
    const std::string path = dir.path("trail");
    auto s = sinkAt(path);
    Entry a = New("a", "tool", "a", "success");
    ASSERT_TRUE(s->Write(a));
    if (replace) {  // moved aside, a new file in its place
      ASSERT_EQ(::rename(path.c_str(), dir.path("old").c_str()), 0);
      dir.writeFile("trail", "");
    } else {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    LogLines log;
    Entry b = New("b", "tool", "b", "success");
    auto st = s->Write(b);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "audit: trail " + path + " was removed or replaced: " +
                  (replace ? "the path now names another file" : "the open file has been deleted"));
    EXPECT_TRUE(s->Failed());
    // The removal is logged exactly once, by the Write that noticed it.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("audit: AUDIT TRAIL REMOVED: " + path), std::string::npos) << log.lines[0];
    if (replace) {
      // The sink wrote nothing into the new file at the path.
      EXPECT_EQ(dir.read("trail"), "");
    }
    Entry c = New("c", "tool", "c", "success");
    EXPECT_EQ(s->Write(c).error().message(), st.error().message());
  }
}

TEST(Sink, HeadCountsEntriesFromWhereTheTrailWas) {
  zonewarden::test::TempDir dir;
  // Head{41, hash} is where the trail stood before this sink, so the first write makes the count
  // 42 and makes that entry's hash the head.
  auto s = sinkAt(dir.path("trail"), Head{41, std::string(64, 'a')});
  LogLines log;
  s->LogHeadIfMoved();
  s->LogHeadIfMoved();  // not moved since
  Entry e = New("a", "tool", "a", "success");
  ASSERT_TRUE(s->Write(e));
  EXPECT_EQ(s->Head().entries, 42u);
  EXPECT_EQ(s->Head().hash, e.EntryHash);
  s->LogHeadIfMoved();
  // Three calls give two lines: the second call logged nothing because the head had not moved
  // since the first.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[0].find("audit: head 41 entries " + std::string(64, 'a') + "\n"), std::string::npos);
  EXPECT_NE(log.lines[1].find("audit: head 42 entries " + e.EntryHash + "\n"), std::string::npos);
}

// Writers share flushes; the trail they make is one chain in file order,
// with every entry once.
TEST(Sink, ConcurrentWritersMakeOneChain) {
  zonewarden::test::TempDir dir;
  auto s = sinkAt(dir.path("trail"));
  // 16 threads of 50 writes each put 800 entries through one sink.
  constexpr int kThreads = 16, kEach = 50;
  std::vector<std::thread> ts;
  std::mutex mu;
  std::set<std::string> ids;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        Entry e = New("ping", "tool", "ping", "success");
        ASSERT_TRUE(s->Write(e));
        // std::set is not safe for concurrent inserts, so the identifiers are collected under mu.
        std::lock_guard lock(mu);
        ids.insert(e.ID);
      }
    });
  }
  for (auto& t : ts) t.join();
  core::fs::Fd fd(::open(dir.path("trail").c_str(), O_RDONLY));
  // Verifies with the seal key made from "k", the key sinkAt gives the sink.
  auto v = Verify(fd.get(), {sealKey("k")});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->ok()) << v->why;
  EXPECT_EQ(v->entries, std::uint64_t{kThreads * kEach});
  EXPECT_EQ(s->Head().entries, std::uint64_t{kThreads * kEach});
  // The sink's head after all writes equals the last hash in the file, so file order and chain
  // order agree.
  EXPECT_EQ(s->Head().hash, v->lastHash);
  std::set<std::string> inTrail;
  // Offset 7 skips the seven characters before the identifier, and 28 is the identifier's length.
  for (const auto& l : lines(dir.read("trail"))) inTrail.insert(l.substr(7, 28));  // {"id":"...
  EXPECT_EQ(inTrail, ids);
}

// A flush that fails fails exactly the writers waiting on it (and on any
// later flush): those answered before it stay answered, and nothing more
// is written.
TEST(Sink, FailedGroupFlushFailsEveryWaitingWriter) {
  zonewarden::test::TempDir dir;
  const std::string path = dir.path("trail");
  auto s = sinkAt(path);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int calls = 0;
  // Replaces the sink's flush. The first call blocks until release and then really syncs; every
  // later call fails with EIO.
  s->SetFlushForTest([&](int fd) -> core::Status {
    std::unique_lock lock(mu);
    if (++calls == 1) {  // the first writer's flush, held while the others append
      cv.wait(lock, [&] { return release; });
      return core::fs::sync(fd);
    }
    return core::fail(core::Error::fromErrno(EIO));
  });
  Entry first = New("first", "tool", "first", "success");
  // Runs on its own thread because its Write blocks inside the held flush.
  std::thread lone([&] { EXPECT_TRUE(s->Write(first)); });
  // The first writer is flushing once its line is in the file.
  auto count = [&] { return lines(dir.read("trail")).size(); };
  while (count() < 1) std::this_thread::yield();

  constexpr int kWaiting = 8;
  std::vector<std::thread> ts;
  std::vector<std::string> errors(kWaiting);
  for (int t = 0; t < kWaiting; ++t) {
    ts.emplace_back([&, t] {
      Entry e = New("w", "tool", "w", "success");
      auto st = s->Write(e);
      errors[t] = st ? "ok" : st.error().message();
    });
  }
  while (count() < 1 + kWaiting) std::this_thread::yield();  // all appended, all waiting
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  lone.join();
  for (auto& t : ts) t.join();
  // Each of the eight sees the failure of the second flush, while the lone writer, flushed by the
  // first call, succeeded.
  const std::string want = "audit: entry written but not durable: fsync " + path + ": ";
  for (const auto& e : errors) EXPECT_TRUE(e.starts_with(want)) << e;
  EXPECT_EQ(calls, 2);  // one flush for the eight
  // Only the entry whose flush succeeded is counted, and Prev stays on its hash though eight more
  // lines sit in the file.
  EXPECT_EQ(s->Head().entries, 1u);
  EXPECT_EQ(s->Prev(), first.EntryHash);
  Entry after = New("after", "tool", "after", "success");
  auto st = s->Write(after);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), errors[0]);
  // The write after poisoning appended no line.
  EXPECT_EQ(count(), std::size_t{1 + kWaiting});
}

TEST(Sink, WriteAfterClose) {
  zonewarden::test::TempDir dir;
  auto s = sinkAt(dir.path("trail"));
  // A second Close also succeeds.
  ASSERT_TRUE(s->Close());
  ASSERT_TRUE(s->Close());
  Entry e = New("ping", "tool", "ping", "success");
  auto st = s->Write(e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "audit: sink is closed");
}

TEST(Sink, DigestIsHMACSHA256UnderTheKey) {
  zonewarden::test::TempDir dir;
  auto jefe = sinkAt(dir.path("a"), {}, "Jefe");
  // RFC 4231, test case 2.
  EXPECT_EQ(jefe->Digest("what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The same key and text give the same digest, and a key differing in one letter gives a
  // different one.
  EXPECT_EQ(jefe->Digest("{}"), jefe->Digest("{}"));
  EXPECT_NE(sinkAt(dir.path("b"), {}, "Jeff")->Digest("{}"), jefe->Digest("{}"));
}

}  // namespace
}  // namespace zonewarden::audit
