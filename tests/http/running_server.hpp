// A server on a loopback port for the HTTP tests, served on its own thread
// until destroyed, and small handlers the tests share.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "http/server.hpp"
#include "support/http_client.hpp"

namespace zonewarden::http::test_support {

struct RunningServer {
  explicit RunningServer(Handler h, ServerOptions opts = {}, const TlsSettings* tls = nullptr,
                         std::string_view listenOn = "127.0.0.1:0")
      : server(ioc, std::move(h), opts) {
    if (tls != nullptr) {
      auto st = server.enableTls(*tls);
      EXPECT_TRUE(st) << st.error().message();
    }
    auto bound = server.listen(listenOn);
    EXPECT_TRUE(bound) << bound.error().message();
    if (bound) addr = *bound;
    thread = std::thread([this] { served = server.serve(); });
  }
  ~RunningServer() {
    server.shutdown();
    if (thread.joinable()) thread.join();
  }
  std::unique_ptr<test::HttpClient> dial(const test::ClientTls* tls = nullptr) {
    auto c = test::HttpClient::connect(addr, tls);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  boost::asio::io_context ioc;
  Server server;
  std::string addr;
  std::thread thread;
  core::Status served;  // what serve() returned, once the thread has ended
};

// Whether the server's open connections fall to `most` within ten seconds.
inline bool waitForCount(Server& s, std::size_t most) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < end;) {
    if (s.connectionCount() <= most) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return s.connectionCount() <= most;
}

// Descriptors this process holds open.
inline std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A sanitizer's allocator holds freed memory back (AddressSanitizer's
// quarantine, ThreadSanitizer's own), so the resident set says nothing of
// what the server returned.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The resident set of this process, from /proc.
inline std::size_t residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Options under which no time limit of the server's ends anything a test
// does: whatever happens, happened for another reason.
inline ServerOptions untimed() {
  ServerOptions o;
  o.readHeaderTimeout = std::chrono::hours(1);
  o.idleTimeout = std::chrono::hours(1);
  o.unadmittedIdleTimeout = std::chrono::hours(1);
  o.bodyReadTimeout = std::chrono::hours(1);
  return o;
}

// Answers every request with `body`.
inline Handler text(std::string body) {
  return [body](Request&, ResponseWriter& w) -> boost::asio::awaitable<void> {
    w.write(body);
    co_return;
  };
}

}  // namespace zonewarden::http::test_support
