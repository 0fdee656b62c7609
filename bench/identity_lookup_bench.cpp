// Admission's token work per request: Gates.Identify (up to three tier
// lookups, each one SHA-256 plus one comparison per agent) and the caller's
// TokenFingerprint, for a token of each tier and for an unknown token, with
// 1, 100 and 10,000 agents per tier.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "auth/agents/registry.hpp"
#include "auth/bearer.hpp"
#include "identity/gates.hpp"

namespace {

using zonewarden::auth::agents::Registry;
using zonewarden::auth::agents::TierRegistry;
using zonewarden::identity::Gates;

std::string tokenOf(std::string_view tier, int i) {
  return std::string(tier) + "-token-" + std::to_string(i) + "-0123456789abcdefghijklmnopqrstuv";
}

std::shared_ptr<TierRegistry> tier(std::string_view name, int agents) {
  std::vector<std::string> names;
  std::vector<zonewarden::core::crypto::Digest> digests;
  for (int i = 0; i < agents; ++i) {
    names.push_back(std::string(name) + "-agent-" + std::to_string(i));
    digests.push_back(zonewarden::core::crypto::sha256(tokenOf(name, i)));
  }
  return std::make_shared<TierRegistry>(std::make_shared<const Registry>(std::move(names), std::move(digests)));
}

// Admission of one request: identify the token, then fingerprint the header.
void admit(benchmark::State& state, std::string_view which) {
  const int agents = static_cast<int>(state.range(0));
  Gates g{tier("read", agents), tier("write", agents), tier("admin", agents)};
  // The last agent of the tier: position does not change the cost, but it
  // shows there is no early exit to benefit from.
  const std::string token = which == "none" ? tokenOf("none", 0) : tokenOf(which, agents - 1);
  const std::string header = "Bearer " + token;
  for (auto _ : state) {
    auto id = g.Identify(zonewarden::auth::BearerFromAuthorization(header));
    auto fp = zonewarden::auth::TokenFingerprint(header);
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(fp);
  }
}

void BM_AdmitAdmin(benchmark::State& s) { admit(s, "admin"); }
void BM_AdmitWrite(benchmark::State& s) { admit(s, "write"); }
void BM_AdmitRead(benchmark::State& s) { admit(s, "read"); }
void BM_AdmitUnknown(benchmark::State& s) { admit(s, "none"); }

// The served path: the set in force taken from LiveGates (the lock a reload
// swaps it under) for each request, on one thread and on two at once.
void BM_AdmitReadLive(benchmark::State& state) {
  static const auto live = std::make_shared<zonewarden::identity::LiveGates>(
      std::make_shared<const Gates>(Gates{tier("read", 100), tier("write", 100), tier("admin", 100)}));
  const std::string header = "Bearer " + tokenOf("read", 99);
  for (auto _ : state) {
    auto id = live->Identify(zonewarden::auth::BearerFromAuthorization(header));
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_AdmitReadLive)->Threads(1)->Threads(2);

BENCHMARK(BM_AdmitAdmin)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_AdmitWrite)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_AdmitRead)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_AdmitUnknown)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
