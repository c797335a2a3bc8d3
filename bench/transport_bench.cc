// The plugin transport's budgets: start to handshake line, idle resident
// memory after start-up, and an empty health Check round trip over the
// socket. The plugin is the transport's test program unless
// ORVANTA_BENCH_PLUGIN names another binary (its environment must let it
// start, e.g. a KUBECONFIG for the real plugin).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/env.h"
#include "tools/driver/grpc_calls.h"
#include "tools/driver/plugin_driver.h"

namespace {

using tools::driver::Options;
using tools::driver::PluginProcess;

Options PluginOptions() {
  Options o;
  const char* bin = std::getenv("ORVANTA_BENCH_PLUGIN");
  o.binary = bin && *bin ? bin : testsupport::EnvPath("ORVANTA_TESTPLUGIN");
  return o;
}

// Wall time from spawn to a parsed handshake line; the child is killed
// outside the measured time.
void MeasureStarts(benchmark::State& state, const Options& o) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto p = PluginProcess::Spawn(o);
    if (!p) return state.SkipWithError(p.error().Text().c_str());
    auto h = (*p)->WaitHandshake();
    auto end = std::chrono::steady_clock::now();
    if (!h) return state.SkipWithError(h.error().Text().c_str());
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    p->reset();
  }
}

void BM_StartToHandshake(benchmark::State& state) { MeasureStarts(state, PluginOptions()); }
BENCHMARK(BM_StartToHandshake)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// The same for a bare gRPC server (health and reflection only, no TLS, no
// plugin code), linked the same way: the part of the figure above that is gRPC's.
void BM_StartToHandshakeBareGrpc(benchmark::State& state) {
  Options o;
  o.binary = testsupport::EnvPath("ORVANTA_GRPC_FLOOR_SERVER");
  MeasureStarts(state, o);
}
BENCHMARK(BM_StartToHandshakeBareGrpc)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Resident memory of a plugin that has started, answered one health check
// and sits idle.
void BM_IdleRSS(benchmark::State& state) {
  auto p = PluginProcess::Start(PluginOptions());
  if (!p) return state.SkipWithError(p.error().Text().c_str());
  if (!tools::driver::HealthCheck((*p)->Channel(), "")) {
    return state.SkipWithError("health check failed");
  }
  long rss = 0;
  for (auto _ : state) rss = RssKiB((*p)->pid());
  state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
}
BENCHMARK(BM_IdleRSS)->Iterations(1);

// An empty grpc.health.v1.Health/Check on an established channel.
void BM_HealthCheckRoundTrip(benchmark::State& state) {
  auto p = PluginProcess::Start(PluginOptions());
  if (!p) return state.SkipWithError(p.error().Text().c_str());
  auto ch = (*p)->Channel();
  for (auto _ : state) {
    auto st = tools::driver::HealthCheck(ch, "");
    if (!st) return state.SkipWithError(st.error().Text().c_str());
  }
}
BENCHMARK(BM_HealthCheckRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
