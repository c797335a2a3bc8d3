// The backup actions as Orvanta meets them: the real plugin binary over its
// socket, reading a cluster held by the local API stand-in. Figures are the
// plugin process's own CPU time per call (from /proc, so the stand-in's work
// does not count) and its peak resident memory.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "backupitemaction/v2/BackupItemAction.grpc.pb.h"
#include "platform/json/json.h"
#include "tests/support/env.h"
#include "tools/driver/grpc_calls.h"
#include "tools/driver/plugin_driver.h"
#include "tools/kubestub/fixtures.h"
#include "tools/kubestub/kubestub.h"

namespace {

using tools::driver::ProcessCPUSeconds;
using tools::driver::ProcessStatusKB;

struct Env {
  std::unique_ptr<kubestub::Server> api;
  std::unique_ptr<tools::driver::PluginProcess> plugin;
  std::unique_ptr<v2::BackupItemAction::Stub> stub;
  std::string dir;
  size_t listBytes = 0;
  ~Env() {
    if (plugin) (void)plugin->ShutdownAndWait();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// gzip: whether the stand-in compresses large bodies as the API server does
// (the plugin asks for it).
std::unique_ptr<Env> Start(int apps, bool gzip = true,
                           const std::map<std::string, std::string>& pluginEnv = {}) {
  auto env = std::make_unique<Env>();
  kubestub::Options o;
  o.Tokens = {{"t", "bench"}};
  if (!gzip) o.GzipThreshold = -1;
  auto api = kubestub::Server::Start(o);
  if (!api) return nullptr;
  env->api = std::move(*api);
  for (int i = 0; i < apps; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "app-%05d", i);
    auto app = kubestub::SyntheticApp("ns", name, "label-" + std::to_string(i), 4096);
    env->listBytes += platform::json::Write(app).size();
    (void)env->api->Add(app);
  }
  (void)env->api->Add(kubestub::SyntheticPackageInstall("ns", "app-00000"));
  (void)env->api->Add(kubestub::SyntheticConfigMap("ns", "app-00000.app", {{"k", "v"}}));
  char tmpl[] = "/tmp/actions-bench-XXXXXX";
  env->dir = ::mkdtemp(tmpl);
  std::ofstream(env->dir + "/kubeconfig") << kubestub::Kubeconfig(*env->api, {{"token", "t"}});
  tools::driver::Options po;
  // ORVANTA_BENCH_PLUGIN measures another build of the plugin (an earlier
  // one, say) against the same stand-in in the same run.
  const char* other = std::getenv("ORVANTA_BENCH_PLUGIN");
  po.binary = other && *other ? other : testsupport::EnvPath("ORVANTA_PLUGIN_BINARY");
  po.env["KUBECONFIG"] = env->dir + "/kubeconfig";
  po.unset = {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"};
  // The App index is off unless a benchmark turns it on.
  if (!pluginEnv.contains("ORVANTA_CARVEL_APP_LIST_TTL"))
    po.unset.push_back("ORVANTA_CARVEL_APP_LIST_TTL");
  for (const auto& [k, v] : pluginEnv) po.env[k] = v;
  auto p = tools::driver::PluginProcess::Start(po);
  if (!p) return nullptr;
  env->plugin = std::move(*p);
  env->stub = v2::BackupItemAction::NewStub(env->plugin->Channel());
  return env;
}

grpc::Status Call(Env& env, const std::string& plugin, const std::string& item,
                  const std::string& backup = R"({"spec":{}})") {
  v2::ExecuteRequest req;
  req.set_plugin(plugin);
  req.set_item(item);
  req.set_backup(backup);
  v2::ExecuteResponse resp;
  grpc::ClientContext ctx;
  return env.stub->Execute(&ctx, req, &resp);
}

// The App with the label is the first of the list; the scan still reads and
// type-checks every App after it.
void BM_NamespaceBackup(benchmark::State& state) {
  int apps = int(state.range(0));
  auto env = Start(apps, state.range(1) != 0);
  if (!env) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::string ns =
      R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"ns","labels":{"kapp.k14s.io/app":"label-0"}}})";
  pid_t pid = env->plugin->pid();
  long rssBefore = ProcessStatusKB(pid, "VmRSS");
  // One call first: it discovers the API and connects, costs paid once per
  // process that a per-call figure must not carry.
  (void)Call(*env, "orvanta-carvel.dev/namespace-backup-item-action", ns);
  double cpu0 = ProcessCPUSeconds(pid);
  int64_t calls = 0;
  for (auto _ : state) {
    auto st = Call(*env, "orvanta-carvel.dev/namespace-backup-item-action", ns);
    if (!st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      break;
    }
    ++calls;
  }
  double cpu = ProcessCPUSeconds(pid) - cpu0;
  state.counters["plugin_cpu_ms_per_call"] = calls ? 1000.0 * cpu / double(calls) : 0;
  state.counters["plugin_MBps"] = cpu > 0 ? double(env->listBytes) * double(calls) / cpu / 1e6 : 0;
  state.counters["list_MB"] = double(env->listBytes) / 1e6;
  state.counters["plugin_rss_before_MB"] = double(rssBefore) / 1024;
  state.counters["plugin_peak_rss_MB"] = double(ProcessStatusKB(pid, "VmHWM")) / 1024;
}
BENCHMARK(BM_NamespaceBackup)
    ->ArgNames({"apps", "gzip"})
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

// One backup of 1,000 labelled namespaces in a cluster of 10,000 Apps, with
// the App index off (every call lists every App) and on (60 s): App lists
// read, their bytes (as JSON, before gzip), the plugin's CPU for the whole
// backup and its peak resident memory.
void BM_BackupOf1000NamespacesAppIndex(benchmark::State& state) {
  const bool on = state.range(0) != 0;
  std::map<std::string, std::string> pluginEnv;
  if (on) pluginEnv["ORVANTA_CARVEL_APP_LIST_TTL"] = "60s";
  auto env = Start(10000, true, pluginEnv);
  if (!env) {
    state.SkipWithError("set-up failed");
    return;
  }
  constexpr int kNamespaces = 1000;
  for (int i = 1; i < kNamespaces; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "app-%05d", i);
    (void)env->api->Add(kubestub::SyntheticPackageInstall("ns", name));
  }
  pid_t pid = env->plugin->pid();
  const std::string appsPath = "/apis/kappctrl.k14s.io/v1alpha1/apps";
  int b = 0;
  for (auto _ : state) {
    std::string backup =
        R"({"metadata":{"name":"nightly","uid":"u-)" + std::to_string(++b) + R"("},"spec":{}})";
    uint64_t lists0 = env->api->RequestCount(appsPath);
    double cpu0 = ProcessCPUSeconds(pid);
    for (int i = 0; i < kNamespaces; ++i) {
      std::string ns = R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"ns-)" +
                       std::to_string(i) + R"(","labels":{"kapp.k14s.io/app":"label-)" +
                       std::to_string(i) + R"("}}})";
      auto st = Call(*env, "orvanta-carvel.dev/namespace-backup-item-action", ns, backup);
      if (!st.ok()) {
        state.SkipWithError(st.error_message().c_str());
        return;
      }
    }
    double lists = double(env->api->RequestCount(appsPath) - lists0);
    state.counters["app_lists"] = lists;
    state.counters["app_list_MB_read"] = lists * double(env->listBytes) / 1e6;
    state.counters["plugin_cpu_s"] = ProcessCPUSeconds(pid) - cpu0;
    state.counters["plugin_peak_rss_MB"] = double(ProcessStatusKB(pid, "VmHWM")) / 1024;
  }
}
BENCHMARK(BM_BackupOf1000NamespacesAppIndex)
    ->ArgName("index")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_PackageInstallBackup(benchmark::State& state) {
  auto env = Start(1);
  if (!env) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::string item = platform::json::Write(kubestub::SyntheticPackageInstall("ns", "app-00000"));
  pid_t pid = env->plugin->pid();
  // Warm up as above: discovery and the TLS connection are paid once per
  // process.
  for (int i = 0; i < 20; ++i)
    (void)Call(*env, "orvanta-carvel.dev/package-install-backup-item-action", item);
  double cpu0 = ProcessCPUSeconds(pid);
  env->api->ClearRequests();
  int64_t calls = 0;
  for (auto _ : state) {
    auto st = Call(*env, "orvanta-carvel.dev/package-install-backup-item-action", item);
    if (!st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      break;
    }
    ++calls;
  }
  state.counters["plugin_cpu_us_per_call"] =
      calls ? 1e6 * (ProcessCPUSeconds(pid) - cpu0) / double(calls) : 0;
  state.counters["api_reads_per_call"] =
      calls ? double(env->api->RequestCount()) / double(calls) : 0;
}
BENCHMARK(BM_PackageInstallBackup)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The plugin's resident memory after 1,000 PackageInstall backups, and after
// 10,000: what a long-lived plugin settles at, and whether it keeps growing.
void BM_PackageInstallBackupRSS(benchmark::State& state) {
  auto env = Start(1);
  if (!env) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::string item = platform::json::Write(kubestub::SyntheticPackageInstall("ns", "app-00000"));
  pid_t pid = env->plugin->pid();
  for (auto _ : state) {
    for (int i = 1; i <= 10000; ++i) {
      auto st = Call(*env, "orvanta-carvel.dev/package-install-backup-item-action", item);
      if (!st.ok()) {
        state.SkipWithError(st.error_message().c_str());
        return;
      }
      if (i == 1000)
        state.counters["rss_after_1000_MB"] = double(ProcessStatusKB(pid, "VmRSS")) / 1024;
    }
    state.counters["rss_after_10000_MB"] = double(ProcessStatusKB(pid, "VmRSS")) / 1024;
    state.counters["peak_rss_MB"] = double(ProcessStatusKB(pid, "VmHWM")) / 1024;
  }
}
BENCHMARK(BM_PackageInstallBackupRSS)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Reference for the figure above: the plugin's CPU time for an empty health
// Check on the same kind of channel, the floor that gRPC alone costs a call.
void BM_HealthCheckPluginCPU(benchmark::State& state) {
  auto env = Start(1);
  if (!env) {
    state.SkipWithError("set-up failed");
    return;
  }
  pid_t pid = env->plugin->pid();
  for (int i = 0; i < 20; ++i) (void)tools::driver::HealthCheck(env->plugin->Channel(), "plugin");
  double cpu0 = ProcessCPUSeconds(pid);
  int64_t calls = 0;
  for (auto _ : state) {
    auto st = tools::driver::HealthCheck(env->plugin->Channel(), "plugin");
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
    ++calls;
  }
  state.counters["plugin_cpu_us_per_call"] =
      calls ? 1e6 * (ProcessCPUSeconds(pid) - cpu0) / double(calls) : 0;
}
BENCHMARK(BM_HealthCheckPluginCPU)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Throughput of package-install backups from N client threads at once.
void BM_ConcurrentCalls(benchmark::State& state) {
  static std::unique_ptr<Env> env;
  if (state.thread_index() == 0) env = Start(1);
  std::string item = platform::json::Write(kubestub::SyntheticPackageInstall("ns", "app-00000"));
  for (auto _ : state) {
    if (!env) {
      state.SkipWithError("set-up failed");
      break;
    }
    auto st = Call(*env, "orvanta-carvel.dev/package-install-backup-item-action", item);
    if (!st.ok()) state.SkipWithError(st.error_message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) env.reset();
}
BENCHMARK(BM_ConcurrentCalls)->Threads(1)->Threads(2)->Threads(8)->Threads(64)->UseRealTime();

// Pins every thread of a process to the first `cores` CPUs. Threads it
// starts later inherit the mask of the thread that starts them.
bool PinProcess(pid_t pid, int cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0; c < cores; ++c) CPU_SET(c, &set);
  bool ok = true;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    pid_t tid = std::stoi(e.path().filename().string());
    if (sched_setaffinity(tid, sizeof set, &set) != 0) ok = false;
  }
  return ok;
}

// 64 client threads against a plugin allowed one core, then both. The client
// and the API stand-in share the same two CPUs, so the plugin's own figures
// tell whether it uses the second core: its CPU use per wall-clock second
// (above 1 means both cores at once) and the calls it answers per second.
void RunOnCores(benchmark::State& state, int apps, const std::string& plugin,
                const std::string& item) {
  static std::unique_ptr<Env> env;
  static double cpu0 = 0;
  static std::chrono::steady_clock::time_point wall0;
  static std::atomic<int64_t> failed{0};
  if (state.thread_index() == 0) {
    env = Start(apps);
    failed = 0;
    if (env && !PinProcess(env->plugin->pid(), int(state.range(0)))) env.reset();
    if (env) {
      // Warm up: first calls start pool workers and discover the API.
      for (int i = 0; i < 20; ++i) (void)Call(*env, plugin, item);
      cpu0 = ProcessCPUSeconds(env->plugin->pid());
      wall0 = std::chrono::steady_clock::now();
    }
  }
  for (auto _ : state) {
    if (!env) {
      state.SkipWithError("set-up failed");
      break;
    }
    auto st = Call(*env, plugin, item);
    if (!st.ok()) ++failed;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && env) {
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    state.counters["plugin_cpu_per_wall_s"] = (ProcessCPUSeconds(env->plugin->pid()) - cpu0) / wall;
    state.counters["failed_calls"] = double(failed.load());
    env.reset();
  }
}

// Package-install backups: per call, the plugin, the stand-in and the client
// each spend about as much CPU, so on two CPUs the machine, not the plugin,
// limits throughput.
void BM_ConcurrentCallsOnCores(benchmark::State& state) {
  RunOnCores(state, 1, "orvanta-carvel.dev/package-install-backup-item-action",
             platform::json::Write(kubestub::SyntheticPackageInstall("ns", "app-00000")));
}
BENCHMARK(BM_ConcurrentCallsOnCores)->Arg(1)->Arg(2)->Threads(64)->UseRealTime()->MinTime(3);

// Namespace backups over 200 Apps (about 1 MB of list): the plugin's scan
// costs several times what the stand-in spends sending the list, so the
// plugin is the bottleneck and its throughput shows whether calls spread
// over both cores.
void BM_ConcurrentNamespaceBackupsOnCores(benchmark::State& state) {
  RunOnCores(
      state, 200, "orvanta-carvel.dev/namespace-backup-item-action",
      R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"ns","labels":{"kapp.k14s.io/app":"label-0"}}})");
}
BENCHMARK(BM_ConcurrentNamespaceBackupsOnCores)
    ->Arg(1)
    ->Arg(2)
    ->Threads(64)
    ->UseRealTime()
    ->MinTime(5);

}  // namespace

BENCHMARK_MAIN();
