#include "metrics/metrics.hpp"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <mutex>

namespace zonewarden::metrics {

namespace {

// From a millisecond to the API's per-call limit and past it.
const prometheus::Histogram::BucketBoundaries& durationBuckets() {
  static const prometheus::Histogram::BucketBoundaries b{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                         0.25,  0.5,    1,     2.5,  5,     10,   30};
  return b;
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

constexpr std::array<std::string_view, 4> kTiers{"read", "write", "admin", "none"};
constexpr std::array<std::string_view, 3> kOutcomes{"success", "failure", "denied"};
constexpr std::array<std::string_view, 6> kMethodNames{"GET", "POST", "PUT", "PATCH", "DELETE", "other"};

std::size_t tierIndex(std::string_view tier) {
  for (std::size_t i = 0; i + 1 < kTiers.size(); ++i) {
    if (tier == kTiers[i]) return i;
  }
  return kTiers.size() - 1;
}

std::size_t methodIndex(std::string_view method) {
  for (std::size_t i = 0; i + 1 < kMethodNames.size(); ++i) {
    if (method == kMethodNames[i]) return i;
  }
  return kMethodNames.size() - 1;
}

// A label child, found once and then kept: Family::Add returns the same
// child for the same labels, so two threads racing here store one pointer.
template <typename T, typename Make>
T& cached(std::atomic<T*>& slot, Make make) {
  T* p = slot.load(std::memory_order_acquire);
  if (p == nullptr) {
    p = &make();
    slot.store(p, std::memory_order_release);
  }
  return *p;
}

}  // namespace

// HttpCounts

void HttpCounts::answered(int status) noexcept {
  int cls = status / 100;
  if (cls < 1 || cls > 5) cls = 5;  // never sent: the writers send 500 for it
  byClass_[static_cast<std::size_t>(cls - 1)]->Increment();
}

void HttpCounts::opened(Protocol p) noexcept { open_[static_cast<std::size_t>(p)]->Increment(); }
void HttpCounts::closed(Protocol p) noexcept { open_[static_cast<std::size_t>(p)]->Decrement(); }

// ToolCalls

struct ToolCalls::PerTool {
  std::string name;
  std::array<std::atomic<prometheus::Counter*>, kTiers.size() * kOutcomes.size()> calls{};
  std::atomic<prometheus::Histogram*> duration{nullptr};
};

ToolCalls::ToolCalls(prometheus::Family<prometheus::Counter>& calls,
                     prometheus::Family<prometheus::Histogram>& durations)
    : calls_(calls), durations_(durations), other_(std::make_unique<PerTool>()) {
  other_->name = "other";
}

ToolCalls::~ToolCalls() = default;

void ToolCalls::bind(const std::vector<std::string>& tools) {
  tools_.clear();
  for (const auto& t : tools) {
    auto p = std::make_unique<PerTool>();
    p->name = t;
    tools_.emplace(t, std::move(p));
  }
}

ToolCalls::PerTool& ToolCalls::entry(std::string_view tool) {
  auto it = tools_.find(tool);
  return it != tools_.end() ? *it->second : *other_;
}

void ToolCalls::record(std::string_view tool, std::string_view tier, Outcome outcome, std::chrono::nanoseconds took) {
  PerTool& e = entry(tool);
  const std::size_t t = tierIndex(tier);
  const auto o = static_cast<std::size_t>(outcome);
  cached(e.calls[t * kOutcomes.size() + o], [&]() -> prometheus::Counter& {
    return calls_.Add({{"tool", e.name}, {"tier", std::string(kTiers[t])}, {"outcome", std::string(kOutcomes[o])}});
  }).Increment();
  cached(e.duration, [&]() -> prometheus::Histogram& {
    return durations_.Add({{"tool", e.name}}, durationBuckets());
  }).Observe(seconds(took));
}

// ApiRequests

ApiRequests::ApiRequests(prometheus::Family<prometheus::Counter>& requests,
                         prometheus::Family<prometheus::Histogram>& durations)
    : requests_(requests),
      durations_(durations),
      counters_(std::make_unique<std::array<std::atomic<prometheus::Counter*>, kMethods * kCodes>>()) {}

void ApiRequests::record(std::string_view method, long status, std::chrono::nanoseconds took) {
  const std::size_t m = methodIndex(method);
  // 0..499: the status less 100; then "none", then "other".
  std::size_t c = status == 0 ? kCodes - 2 : (status >= 100 && status <= 599 ? static_cast<std::size_t>(status - 100)
                                                                             : kCodes - 1);
  cached((*counters_)[m * kCodes + c], [&]() -> prometheus::Counter& {
    std::string code = c == kCodes - 2 ? "none" : c == kCodes - 1 ? "other" : std::to_string(status);
    return requests_.Add({{"method", std::string(kMethodNames[m])}, {"code", std::move(code)}});
  }).Increment();
  cached(durationOf_[m], [&]() -> prometheus::Histogram& {
    return durations_.Add({{"method", std::string(kMethodNames[m])}}, durationBuckets());
  }).Observe(seconds(took));
}

// AuditCounts

void AuditCounts::written() noexcept { written_->Increment(); }
void AuditCounts::failed() noexcept { failed_->Increment(); }

// RefusalCounts

void RefusalCounts::refused(core::Limit l) noexcept { byLimit_[static_cast<std::size_t>(l)]->Increment(); }

// Samples

Samples::Samples() = default;
Samples::~Samples() = default;

void Samples::gauge(std::string_view name, std::string_view help, double value, const Labels& labels) {
  add(name, help, false, value, labels);
}

void Samples::counter(std::string_view name, std::string_view help, double value, const Labels& labels) {
  add(name, help, true, value, labels);
}

void Samples::add(std::string_view name, std::string_view help, bool counter, double value, const Labels& labels) {
  auto it = std::find_if(families_.begin(), families_.end(), [&](const auto& f) { return f.name == name; });
  if (it == families_.end()) {
    prometheus::MetricFamily f;
    f.name = std::string(name);
    f.help = std::string(help);
    f.type = counter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge;
    families_.push_back(std::move(f));
    it = families_.end() - 1;
  }
  prometheus::ClientMetric m;
  for (const auto& [k, v] : labels) m.label.push_back({k, v});
  if (counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  it->metric.push_back(std::move(m));
}

std::vector<prometheus::MetricFamily> Samples::take() { return std::move(families_); }

// Sources

class Sources final : public prometheus::Collectable {
 public:
  void add(std::function<void(Samples&)> source) {
    std::lock_guard lock(mu_);
    sources_.push_back(std::move(source));
  }
  std::vector<prometheus::MetricFamily> Collect() const override {
    Samples pulled;
    std::lock_guard lock(mu_);
    for (const auto& s : sources_) s(pulled);
    return pulled.take();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::function<void(Samples&)>> sources_;
};

// Metrics

Metrics::Metrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      sources_(std::make_shared<Sources>()),
      collectables_{registry_, sources_} {
  auto& answers = prometheus::BuildCounter()
                      .Name("zonewarden_http_responses_total")
                      .Help("HTTP answers sent on the MCP listener, by status class.")
                      .Register(*registry_);
  for (std::size_t i = 0; i < http_.byClass_.size(); ++i) {
    http_.byClass_[i] = &answers.Add({{"code", std::to_string(i + 1) + "xx"}});
  }
  auto& open = prometheus::BuildGauge()
                   .Name("zonewarden_http_connections")
                   .Help("Connections open on the MCP listener, by protocol.")
                   .Register(*registry_);
  http_.open_[0] = &open.Add({{"protocol", "http1"}});
  http_.open_[1] = &open.Add({{"protocol", "http2"}});

  tools_ = std::make_unique<ToolCalls>(
      prometheus::BuildCounter()
          .Name("zonewarden_tool_calls_total")
          .Help("MCP tool calls, by tool, the caller's tier and outcome.")
          .Register(*registry_),
      prometheus::BuildHistogram()
          .Name("zonewarden_tool_call_duration_seconds")
          .Help("Time from a tool call's dispatch to its result, by tool.")
          .Register(*registry_));
  api_ = std::make_unique<ApiRequests>(
      prometheus::BuildCounter()
          .Name("zonewarden_cloudflare_requests_total")
          .Help("Requests sent to the Cloudflare API, by method and answer status (\"none\": no answer).")
          .Register(*registry_),
      prometheus::BuildHistogram()
          .Name("zonewarden_cloudflare_request_duration_seconds")
          .Help("Time of one Cloudflare API request, by method.")
          .Register(*registry_));

  audit_.written_ = &prometheus::BuildCounter()
                         .Name("zonewarden_audit_entries_total")
                         .Help("Entries written to the audit trail.")
                         .Register(*registry_)
                         .Add({});
  audit_.failed_ = &prometheus::BuildCounter()
                        .Name("zonewarden_audit_failures_total")
                        .Help("Audit entries the trail failed to take.")
                        .Register(*registry_)
                        .Add({});
  auto& refusals = prometheus::BuildCounter()
                       .Name("zonewarden_refusals_total")
                       .Help("Requests, calls and connections refused at one of the service's limits, by limit.")
                       .Register(*registry_);
  for (const auto& row : core::kLimits) {
    refusals_.byLimit_[static_cast<std::size_t>(row.limit)] = &refusals.Add({{"limit", std::string(row.name)}});
  }
}

Metrics::~Metrics() = default;

void Metrics::addSource(std::function<void(Samples&)> source) { sources_->add(std::move(source)); }

std::string Metrics::render() const {
  std::vector<prometheus::MetricFamily> families;
  for (const auto& c : collectables_) {
    auto more = c->Collect();
    families.insert(families.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace zonewarden::metrics
