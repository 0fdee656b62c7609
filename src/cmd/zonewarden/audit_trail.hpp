// The operator's audit trail at start-up: config.json's optional "audit"
// section turns into the server's audit sink.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "core/error.hpp"
#include "mcp/server.hpp"

namespace zonewarden::audit {
class Sink;
}

namespace zonewarden::cmd {

// Logs the trail's head ("audit: head N entries HASH") while the service
// runs: once when made (start-up), every `every` when the head has moved
// since it was last logged, and once more when destroyed (the stop). The
// sink itself logs it every thousand entries.
class HeadLog {
 public:
  HeadLog(std::shared_ptr<audit::Sink> sink, std::chrono::nanoseconds every);
  ~HeadLog();
  HeadLog(const HeadLog&) = delete;
  HeadLog& operator=(const HeadLog&) = delete;

 private:
  std::shared_ptr<audit::Sink> sink_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread ticker_;
};

inline constexpr std::chrono::minutes kHeadLogEvery{10};

// With a trail configured: loads the key file, opens the trail (continuing
// its chain), attaches both, with the listed tools and the failure policy,
// to the server, and returns the head log that lives as long as serving.
// No trail: nothing (a null head log).
core::Result<std::unique_ptr<HeadLog>> attachAudit(const config::Config& cfg, mcp::Server& server);

// What -check-config looks at in the section: the key file and the trail,
// without creating or writing anything.
core::Status checkAudit(const config::Config& cfg);

}  // namespace zonewarden::cmd
