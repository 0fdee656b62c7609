// A real MCP server listening on 127.0.0.1:0 and served on a background
// thread, plus helpers to talk to it and to capture the log. Header-only so
// that only the MCP tests compile it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "mcp/server.hpp"
#include "support/http_client.hpp"
#include "support/raw_tool.hpp"

namespace zonewarden::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// tools/list on a server with no tools, and its answer.
inline constexpr std::string_view kList = R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})";
inline constexpr std::string_view kListAnswer = R"({"jsonrpc":"2.0","id":3,"result":{"tools":[]}})";

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    core::setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { core::setLogSink({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Whether some line contains text.
  bool has(std::string_view text) const {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls cond every 10 ms until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class RunningMcp {
 public:
  static constexpr std::string_view kToken = "fixture-token";

  // configure runs on the new server before it listens.
  explicit RunningMcp(const std::function<void(mcp::Server&)>& configure = {}) {
    server = mcp::NewServer("127.0.0.1:0", "", nullptr, nullptr);
    // Every client of the fixture presents kToken, held by admin:tester.
    server->IdentifyAgent = [](std::string_view token) -> std::optional<std::string> {
      if (token == kToken) return std::string("admin:tester");
      return std::nullopt;
    };
    if (configure) configure(*server);
    thread_ = std::thread([this] {
      result = server->ListenAndServe();
      finished_ = true;
    });
    EXPECT_TRUE(eventually([this] { return finished_ || !server->BoundAddr().empty(); }));
    addr = server->BoundAddr();
    EXPECT_FALSE(addr.empty()) << (finished_ && !result ? result.error().message() : "not listening");
  }
  ~RunningMcp() { stop(); }

  // Shuts the server down and waits for ListenAndServe to return.
  void stop() {
    if (!thread_.joinable()) return;
    (void)server->Shutdown();
    thread_.join();
  }
  bool finished() const { return finished_; }

  std::unique_ptr<HttpClient> dial(const ClientTls* tls = nullptr) {
    auto c = HttpClient::connect(addr, tls);
    EXPECT_TRUE(c) << c.error().message();
    if (c) (*c)->setDefaultHeader("Authorization", std::string("Bearer ") + std::string(kToken));
    return c ? std::move(*c) : nullptr;
  }

  // One request on a fresh connection; a failed exchange gives status 0.
  HttpResponse call(std::string_view method, std::string_view target, const HeaderList& headers = {},
                    std::string_view body = {}) {
    auto c = dial();
    if (!c) return {};
    if (auto st = c->send(method, target, headers, body); !st) {
      ADD_FAILURE() << st.error().message();
      return {};
    }
    auto r = c->readResponse();
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    return std::move(*r);
  }

  // A new streamable session of the given revision (any when empty); its id.
  std::string initialize(std::string_view revision = "2025-06-18") {
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
                       std::string(revision) + R"("}})";
    auto r = call("POST", "/mcp", {}, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.header("Mcp-Session-Id");
  }

  std::unique_ptr<mcp::Server> server;
  std::string addr;
  core::Status result;

 private:
  std::thread thread_;
  std::atomic<bool> finished_{false};
};

// A tool "block" whose calls wait until the test opens the gate, counting
// the calls that entered it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void install(mcp::Server& srv) {
    (void)test::addRawTool(*srv.Tools, "block", "blocks", [this](std::string_view) -> mcp::ToolResult {
      ++entered;
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return open; });
      return boost::json::value("done");
    });
  }
};

}  // namespace zonewarden::test
