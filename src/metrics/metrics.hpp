// The service's metrics, for Prometheus: the instruments the other layers
// record into on their hot paths, the sources read at each scrape, and the
// text exposition of them all. Only the HTTP layer's server code serves it
// (on its own loopback listener); nothing here opens a socket.
//
// Every label value is bounded: tool names are those bound at start-up
// (anything else counts as "other"), tiers and outcomes are fixed words,
// API methods and status codes are folded into fixed sets. No label holds
// an agent name, a token or an argument.
//
// Recording is cheap: counters are atomic, and each label combination's
// child is looked up once and then kept in an atomic slot.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/limits.hpp"

namespace prometheus {
class Collectable;
class Registry;
class Counter;
class Gauge;
class Histogram;
template <typename T>
class Family;
struct MetricFamily;
}  // namespace prometheus

namespace zonewarden::metrics {

// The HTTP server's answers and connections.
class HttpCounts {
 public:
  enum class Protocol { http1 = 0, http2 = 1 };
  // One answer sent with this status; counted by class ("2xx" ...).
  void answered(int status) noexcept;
  void opened(Protocol p) noexcept;
  void closed(Protocol p) noexcept;

 private:
  friend class Metrics;
  std::array<prometheus::Counter*, 5> byClass_{};  // 1xx..5xx
  std::array<prometheus::Gauge*, 2> open_{};
};

// Tool calls by tool, tier and outcome, and their durations by tool.
class ToolCalls {
 public:
  enum class Outcome { success = 0, failure = 1, denied = 2 };
  ToolCalls(prometheus::Family<prometheus::Counter>& calls, prometheus::Family<prometheus::Histogram>& durations);
  ~ToolCalls();

  // Fixes the names that get labels of their own: the registered tools.
  // Call once, before serving; later calls replace the set (not while
  // calls are recorded).
  void bind(const std::vector<std::string>& tools);
  // `tier` is the tier word of the caller's identity ("read", "write",
  // "admin"); anything else counts as "none". A tool name not bound counts
  // as "other". Any thread.
  void record(std::string_view tool, std::string_view tier, Outcome outcome, std::chrono::nanoseconds took);

 private:
  struct PerTool;
  PerTool& entry(std::string_view tool);
  prometheus::Family<prometheus::Counter>& calls_;
  prometheus::Family<prometheus::Histogram>& durations_;
  std::unique_ptr<PerTool> other_;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<PerTool>, Hash, std::equal_to<>> tools_;
};

// Requests to the Cloudflare API by method and status, and their durations
// by method.
class ApiRequests {
 public:
  ApiRequests(prometheus::Family<prometheus::Counter>& requests, prometheus::Family<prometheus::Histogram>& durations);

  // `status` 0: no answer came (connection failure, time-out, cancelled).
  // A method other than GET, POST, PUT, PATCH and DELETE counts as "other",
  // a status outside 100..599 as "other". Any thread.
  void record(std::string_view method, long status, std::chrono::nanoseconds took);

 private:
  static constexpr std::size_t kMethods = 6;
  static constexpr std::size_t kCodes = 502;  // 100..599, none, other
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Histogram>& durations_;
  std::unique_ptr<std::array<std::atomic<prometheus::Counter*>, kMethods * kCodes>> counters_;
  std::array<std::atomic<prometheus::Histogram*>, kMethods> durationOf_{};
};

// Entries the audit trail took, and those it failed to take.
class AuditCounts {
 public:
  void written() noexcept;
  void failed() noexcept;

 private:
  friend class Metrics;
  prometheus::Counter* written_ = nullptr;
  prometheus::Counter* failed_ = nullptr;
};

// Refusals of the service's limits (core/limits.hpp), by the limit's name.
class RefusalCounts {
 public:
  void refused(core::Limit l) noexcept;

 private:
  friend class Metrics;
  std::array<prometheus::Counter*, core::kLimitCount> byLimit_{};
};

// Values read when a scrape comes, from counters and gauges the other
// layers already keep: what the sources fill, one per scrape for them all.
// Samples of one name form one metric family, whichever source adds them;
// give every sample of a family the same help text and kind.
class Samples {
 public:
  Samples();
  ~Samples();
  Samples(const Samples&) = delete;
  Samples& operator=(const Samples&) = delete;
  using Labels = std::vector<std::pair<std::string, std::string>>;
  void gauge(std::string_view name, std::string_view help, double value, const Labels& labels = {});
  // A count kept elsewhere that only grows; the name ends in "_total".
  void counter(std::string_view name, std::string_view help, double value, const Labels& labels = {});

 private:
  friend class Metrics;
  friend class Sources;
  std::vector<prometheus::MetricFamily> take();
  void add(std::string_view name, std::string_view help, bool counter, double value, const Labels& labels);
  std::vector<prometheus::MetricFamily> families_;
};

// The sources, collected as prometheus-cpp collects a registry.
class Sources;

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  HttpCounts& http() noexcept { return http_; }
  ToolCalls& tools() noexcept { return *tools_; }
  ApiRequests& api() noexcept { return *api_; }
  AuditCounts& audit() noexcept { return audit_; }
  RefusalCounts& refusals() noexcept { return refusals_; }

  // A source read at each scrape, on the thread that serves the scrape; it
  // must stay valid as long as these metrics (or capture what it reads
  // weakly). Add sources before serving.
  void addSource(std::function<void(Samples&)> source);

  // Everything, in Prometheus's text exposition format (version 0.0.4).
  std::string render() const;

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  HttpCounts http_;
  std::unique_ptr<ToolCalls> tools_;
  std::unique_ptr<ApiRequests> api_;
  AuditCounts audit_;
  RefusalCounts refusals_;
  std::shared_ptr<Sources> sources_;
  // What a scrape collects, in this order: the instruments, then the sources.
  std::vector<std::shared_ptr<const prometheus::Collectable>> collectables_;
};

// The Content-Type of render()'s text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The process's own figures, where the system tells them: CPU time, resident
// memory, open descriptors and their limit, threads. What a system does not
// tell is left out.
void processSamples(Samples& out);

}  // namespace zonewarden::metrics
