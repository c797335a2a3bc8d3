// What failing calls cost the plugin. A failing call renders its error's
// stack (function, file and line per frame), so the first one pays for
// symbolising and the ones after it meet a warm cache. The release plugin
// binary runs against the local API stand-in answering 500 to every request,
// after one successful backup has connected it. Figures are the plugin
// process's own (from /proc): CPU time, resident memory and its peak.
//
// ORVANTA_BENCH_PLUGIN measures another build of the plugin instead of this
// build's. ORVANTA_BENCH_BASELINE names a second one (an earlier build, say)
// measured the same way in the same run, each benchmark once for it and once
// for the plugin, one after the other: the names end in /baseline and
// /plugin.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "backupitemaction/v2/BackupItemAction.grpc.pb.h"
#include "platform/json/json.h"
#include "tests/support/env.h"
#include "tools/driver/plugin_driver.h"
#include "tools/kubestub/fixtures.h"
#include "tools/kubestub/kubestub.h"

namespace {

using tools::driver::ProcessCPUSeconds;

double StatusMB(pid_t pid, const std::string& key) {
  return double(tools::driver::ProcessStatusKB(pid, key)) / 1024;
}

// The binary a benchmark measures, found when it runs: listing the
// benchmarks needs no environment.
struct Binary {
  const char* variable;  // the baseline's, or null: the plugin's
  std::string operator()() const {
    if (variable != nullptr) return std::getenv(variable);
    const char* other = std::getenv("ORVANTA_BENCH_PLUGIN");
    return other != nullptr && *other != '\0' ? other
                                              : testsupport::EnvPath("ORVANTA_PLUGIN_BINARY");
  }
};

constexpr char kAction[] = "orvanta-carvel.dev/package-install-backup-item-action";

struct Env {
  std::unique_ptr<kubestub::Server> api;
  std::unique_ptr<tools::driver::PluginProcess> plugin;
  std::unique_ptr<v2::BackupItemAction::Stub> stub;
  std::string dir;
  std::string item;
  ~Env() {
    if (plugin) (void)plugin->ShutdownAndWait();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

grpc::Status Call(Env& env) {
  v2::ExecuteRequest req;
  req.set_plugin(kAction);
  req.set_item(env.item);
  req.set_backup(R"({"spec":{}})");
  v2::ExecuteResponse resp;
  grpc::ClientContext ctx;
  return env.stub->Execute(&ctx, req, &resp);
}

// A plugin (the binary at `binary`) that has backed up one PackageInstall (so
// discovery and the TLS connection are paid), with the API failing from then
// on (unless `fail` is false). Null on any set-up failure.
std::unique_ptr<Env> StartFailing(const std::string& binary, bool fail = true) {
  auto env = std::make_unique<Env>();
  kubestub::Options o;
  o.Tokens = {{"t", "bench"}};
  auto api = kubestub::Server::Start(o);
  if (!api) return nullptr;
  env->api = std::move(*api);
  (void)env->api->Add(kubestub::SyntheticApp("ns", "app-00000", "label-0", 4096));
  (void)env->api->Add(kubestub::SyntheticPackageInstall("ns", "app-00000"));
  (void)env->api->Add(kubestub::SyntheticConfigMap("ns", "app-00000.app", {{"k", "v"}}));
  env->item = platform::json::Write(kubestub::SyntheticPackageInstall("ns", "app-00000"));
  char tmpl[] = "/tmp/failing-bench-XXXXXX";
  env->dir = ::mkdtemp(tmpl);
  std::ofstream(env->dir + "/kubeconfig") << kubestub::Kubeconfig(*env->api, {{"token", "t"}});
  tools::driver::Options po;
  po.binary = binary;
  po.env["KUBECONFIG"] = env->dir + "/kubeconfig";
  po.unset = {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT", "ORVANTA_CARVEL_APP_LIST_TTL"};
  auto p = tools::driver::PluginProcess::Start(po);
  if (!p) return nullptr;
  env->plugin = std::move(*p);
  env->stub = v2::BackupItemAction::NewStub(env->plugin->Channel());
  if (!Call(*env).ok()) return nullptr;
  if (fail) env->api->InjectFailure(kubestub::Failure{.PathPrefix = ""});
  return env;
}

// The first failing call of a process against the ones after it: the
// resident memory the first one adds, and the CPU time of each. /proc counts
// CPU time in clock ticks (10 ms), coarser than one call: the first call's
// figure is the mean over kProcesses fresh plugins, the later calls' the
// mean over kLater calls each.
// The growth is split into anonymous memory (the heap) and pages of mapped
// files (the program's own code and data faulted in).
void BM_FirstFailingCall(benchmark::State& state, const Binary& which) {
  const std::string binary = which();
  constexpr int kProcesses = 8;
  constexpr int kLater = 100;
  for (auto _ : state) {
    double firstCPU = 0, laterCPU = 0, growth = 0, maxGrowth = 0, rssAfter = 0;
    double anonGrowth = 0, fileGrowth = 0;
    for (int p = 0; p < kProcesses; ++p) {
      auto env = StartFailing(binary);
      if (!env) {
        state.SkipWithError("set-up failed");
        return;
      }
      pid_t pid = env->plugin->pid();
      double rss0 = StatusMB(pid, "VmRSS");
      double anon0 = StatusMB(pid, "RssAnon");
      double file0 = StatusMB(pid, "RssFile");
      double cpu0 = ProcessCPUSeconds(pid);
      if (Call(*env).ok()) {
        state.SkipWithError("the call did not fail");
        return;
      }
      firstCPU += ProcessCPUSeconds(pid) - cpu0;
      double g = StatusMB(pid, "VmRSS") - rss0;
      growth += g;
      anonGrowth += StatusMB(pid, "RssAnon") - anon0;
      fileGrowth += StatusMB(pid, "RssFile") - file0;
      maxGrowth = std::max(maxGrowth, g);
      double cpu1 = ProcessCPUSeconds(pid);
      for (int i = 0; i < kLater; ++i) {
        if (Call(*env).ok()) {
          state.SkipWithError("a call did not fail");
          return;
        }
      }
      laterCPU += (ProcessCPUSeconds(pid) - cpu1) / kLater;
      rssAfter += StatusMB(pid, "VmRSS");
    }
    firstCPU /= kProcesses;
    laterCPU /= kProcesses;
    state.counters["first_rss_growth_MB"] = growth / kProcesses;
    state.counters["first_rss_growth_max_MB"] = maxGrowth;
    state.counters["first_rss_growth_anon_MB"] = anonGrowth / kProcesses;
    state.counters["first_rss_growth_file_MB"] = fileGrowth / kProcesses;
    state.counters["first_cpu_ms"] = 1000 * firstCPU;
    state.counters["later_cpu_ms"] = 1000 * laterCPU;
    state.counters["first_over_later_cpu"] = laterCPU > 0 ? firstCPU / laterCPU : 0;
    state.counters["rss_after_MB"] = rssAfter / kProcesses;
  }
}

// Peak resident memory over 640 failing calls (or, with fail false,
// successful ones) made `clients` at a time, each run in a fresh plugin.
double PeakOver640(const std::string& binary, int clients, bool fail, bool* ok) {
  auto env = StartFailing(binary, fail);
  if (!env) {
    *ok = false;
    return 0;
  }
  constexpr int kCalls = 640;
  std::atomic<int> next{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < kCalls) {
        if (Call(*env).ok() == fail) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  *ok = wrong.load() == 0;
  return StatusMB(env->plugin->pid(), "VmHWM");
}

// The same with calls that succeed is the reference: what 64 calls at once
// cost the plugin (a thread each, their stacks and allocator arenas) when no
// error is rendered.
void BM_FailingCallsPeakRSS(benchmark::State& state, const Binary& which) {
  const std::string binary = which();
  for (auto _ : state) {
    bool ok[4] = {true, true, true, true};
    double serial = PeakOver640(binary, 1, true, &ok[0]);
    double parallel = PeakOver640(binary, 64, true, &ok[1]);
    double okSerial = PeakOver640(binary, 1, false, &ok[2]);
    double okParallel = PeakOver640(binary, 64, false, &ok[3]);
    if (!ok[0] || !ok[1] || !ok[2] || !ok[3]) {
      state.SkipWithError("set-up failed, or a call did not end as it should");
      return;
    }
    state.counters["serial_peak_MB"] = serial;
    state.counters["64way_peak_MB"] = parallel;
    state.counters["64way_over_serial"] = serial > 0 ? parallel / serial : 0;
    state.counters["ok_serial_peak_MB"] = okSerial;
    state.counters["ok_64way_peak_MB"] = okParallel;
    state.counters["ok_64way_over_serial"] = okSerial > 0 ? okParallel / okSerial : 0;
    state.counters["64way_failing_over_ok"] = okParallel > 0 ? parallel / okParallel : 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* baseline = std::getenv("ORVANTA_BENCH_BASELINE");
  std::vector<std::pair<std::string, Binary>> binaries;
  if (baseline != nullptr && *baseline != '\0') {
    binaries.emplace_back("baseline", Binary{"ORVANTA_BENCH_BASELINE"});
  }
  binaries.emplace_back("plugin", Binary{nullptr});
  for (const auto& [label, binary] : binaries) {
    benchmark::RegisterBenchmark(("BM_FirstFailingCall/" + label).c_str(), BM_FirstFailingCall,
                                 binary)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (const auto& [label, binary] : binaries) {
    benchmark::RegisterBenchmark(("BM_FailingCallsPeakRSS/" + label).c_str(),
                                 BM_FailingCallsPeakRSS, binary)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
