// The origin TLS probe: full probes (TCP connect, TLS handshake with chain
// and address check, close) per second against a loopback TLS server that
// stands in for a public origin, and the cost of an address the probe
// refuses without connecting. Every probe here goes through the seam to
// 127.0.0.1; nothing else is dialled.
//
// The seam's trust store is loaded per probe (one test authority), which
// the service's probe does not do: it reads the system's roots once.
#include <benchmark/benchmark.h>

#include "dns/probe.hpp"
#include "support/tempdir.hpp"
#include "support/test_ca.hpp"
#include "support/tls_server.hpp"

namespace {

using namespace zonewarden;

struct Origin {
  test::TempDir dir;
  test::TestCa ca{dir.path()};
  test::TlsServer server{ca.issueServer("origin", {"IP:203.0.113.9"})};

  dns::ProbeSeam seam() {
    dns::ProbeSeam s;
    s.dialHost = "127.0.0.1";
    s.dialPort = server.port();
    s.caFile = ca.caFile();
    return s;
  }
};

void BM_ProbeHandshake(benchmark::State& state) {
  Origin origin;
  const auto seam = origin.seam();
  for (auto _ : state) {
    auto r = dns::probeOriginTLS({}, "203.0.113.9", &seam);
    if (!r) {
      state.SkipWithError(r.error().cause()->message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void refused(benchmark::State& state, const char* content) {
  Origin origin;
  const auto seam = origin.seam();
  for (auto _ : state) {
    auto r = dns::probeOriginTLS({}, content, &seam);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  if (origin.server.accepted() != 0) state.SkipWithError("a refused address was dialled");
}

void BM_ProbeRefusedPrivate(benchmark::State& s) { refused(s, "10.1.2.3"); }
void BM_ProbeRefusedNat64(benchmark::State& s) { refused(s, "64:ff9b::c000:20a"); }
void BM_ProbeRefusedHostName(benchmark::State& s) { refused(s, "origin.example.com"); }

// Wall time: the server's half of the handshake runs on its own thread.
BENCHMARK(BM_ProbeHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ProbeRefusedPrivate)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_ProbeRefusedNat64)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_ProbeRefusedHostName)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
