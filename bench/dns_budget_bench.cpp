// What the request budget adds to a DNS call: one reservation before the
// call's first request, one request taken, what is left given back, with
// one agent and with ten agents sharing the window from several threads.
// The window is large enough that nothing is refused, and kept full to its
// steady size (calls in the last `seconds`) by the benchmark's own pace.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dns/request_budget.hpp"

namespace {

using zonewarden::dns::BudgetSettings;
using zonewarden::dns::RequestBudget;

// A dry-run's course through the budget: reserve 2, take 2, nothing back.
// A confirmed call with an unchanged answer: reserve 4, take 2, give 2 back.
void call(RequestBudget& b, const std::string& agent, int reserve, int use) {
  auto r = b.reserve(agent, reserve);
  if (!r) std::abort();
  for (int i = 0; i < use; ++i) {
    if (!r->take()) std::abort();
  }
}

RequestBudget& shared() {
  // One second of window: entries leave it as the benchmark runs on.
  static RequestBudget b(BudgetSettings{1'000'000'000, 1, 1});
  return b;
}

void BM_DryRun(benchmark::State& state) {
  const std::string agent = "write:agent" + std::to_string(state.thread_index() % 10);
  for (auto _ : state) call(shared(), agent, 2, 2);
}
BENCHMARK(BM_DryRun)->Threads(1)->Threads(4)->Threads(10);

void BM_GiveBack(benchmark::State& state) {
  const std::string agent = "write:agent" + std::to_string(state.thread_index() % 10);
  for (auto _ : state) call(shared(), agent, 4, 2);
}
BENCHMARK(BM_GiveBack)->Threads(1)->Threads(10);

void BM_WithShare(benchmark::State& state) {
  static RequestBudget b(BudgetSettings{1'000'000'000, 1, 0.5});
  const std::string agent = "write:agent" + std::to_string(state.thread_index() % 10);
  for (auto _ : state) call(b, agent, 2, 2);
}
BENCHMARK(BM_WithShare)->Threads(1)->Threads(10);

}  // namespace

BENCHMARK_MAIN();
