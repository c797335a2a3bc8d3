// A soak: 64 concurrent PackageInstall backups, call after call, against the
// local API stand-in for ORVANTA_SOAK_SECONDS (600 unless set). Every 30 s the
// plugin's resident memory and open descriptors are sampled; the curve is
// printed, and the counters say whether it stayed flat after the first
// minute's warm-up and whether any call failed.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "backupitemaction/v2/BackupItemAction.grpc.pb.h"
#include "platform/json/json.h"
#include "tests/support/env.h"
#include "tools/driver/plugin_driver.h"
#include "tools/kubestub/fixtures.h"
#include "tools/kubestub/kubestub.h"

namespace {

constexpr char kAction[] = "orvanta-carvel.dev/package-install-backup-item-action";

// Reads the resident size from the VmRSS line of /proc. The prefix is 6 characters long; stol
// skips the blanks after it and stops before the unit. Returns -1 when the file cannot be read or
// has no such line, as after the process has ended.
long RSSKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Counts the entries of /proc/<pid>/fd, one for each open descriptor. The error_code forms keep a
// vanished process from throwing; an error at the start or midway gives -1, not a partial count.
long OpenFDs(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

void BM_Soak64PackageInstallBackups(benchmark::State& state) {
  const char* env = std::getenv("ORVANTA_SOAK_SECONDS");
  // Unset and empty both mean 600, which gives 20 samples.
  const int seconds = env && *env ? std::atoi(env) : 600;
  kubestub::Options o;
  // The kubeconfig written below presents this same token, so the two must agree.
  o.Tokens = {{"t", "soak"}};
  auto api = kubestub::Server::Start(o);
  if (!api) {
    state.SkipWithError("stand-in");
    return;
  }
  (void)(*api)->Add(kubestub::SyntheticApp("ns", "app-00000", "label-0", 4096));
  (void)(*api)->Add(kubestub::SyntheticPackageInstall("ns", "app-00000"));
  (void)(*api)->Add(kubestub::SyntheticConfigMap("ns", "app-00000.app", {{"k", "v"}}));
  // A writable array, because mkdtemp replaces the XXXXXX in place.
  char tmpl[] = "/tmp/soak-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the plugin starts and reads it.
  std::ofstream(dir + "/kubeconfig") << kubestub::Kubeconfig(**api, {{"token", "t"}});
  tools::driver::Options po;
  po.binary = testsupport::EnvPath("ORVANTA_PLUGIN_BINARY");
  po.env["KUBECONFIG"] = dir + "/kubeconfig";
  po.unset = {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"};
  auto plugin = tools::driver::PluginProcess::Start(po);
  if (!plugin) {
    state.SkipWithError(plugin.error().Text().c_str());
    return;
  }
  auto stub = v2::BackupItemAction::NewStub((*plugin)->Channel());
  const std::string item =
      platform::json::Write(kubestub::SyntheticPackageInstall("ns", "app-00000"));
  const pid_t pid = (*plugin)->pid();

  for (auto _ : state) {
    // These outlive the workers, which hold them by reference until the joins below.
    std::atomic<bool> stop{false};
    std::atomic<int64_t> calls{0}, failed{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 64; ++i) {
      workers.emplace_back([&] {
        // Relaxed order is enough: the flag guards no other data, and join orders the final
        // counts.
        while (!stop.load(std::memory_order_relaxed)) {
          v2::ExecuteRequest req;
          req.set_plugin(kAction);
          req.set_item(item);
          req.set_backup(R"({"spec":{}})");
          v2::ExecuteResponse resp;
          grpc::ClientContext ctx;
          // The deadline turns a hung call into a counted failure. It also bounds the joins: after
          // stop, a worker finishes at most its current call, so about 30 s.
          ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
          if (!stub->Execute(&ctx, req, &resp).ok()) failed.fetch_add(1);
          calls.fetch_add(1);
        }
      });
    }
    struct Sample {
      int t;
      long rss, fds;
      int64_t calls;
    };
    std::vector<Sample> curve;
    auto start = std::chrono::steady_clock::now();
    for (int t = 30; t <= seconds; t += 30) {
      // Waits for fixed points from start, so the time spent sampling does not add up to a drift.
      std::this_thread::sleep_until(start + std::chrono::seconds(t));
      curve.push_back({t, RSSKiB(pid), OpenFDs(pid), calls.load()});
      std::fprintf(stderr, "soak t=%4ds rss=%7.2f MB fds=%4ld calls=%lld failed=%lld\n", t,
                   double(curve.back().rss) / 1024, curve.back().fds, (long long)curve.back().calls,
                   (long long)failed.load());
    }
    // Must come before the joins, or the workers would never leave their loops.
    stop = true;
    for (auto& w : workers) w.join();
    // After the first minute: the lowest and highest samples.
    long rssMin = -1, rssMax = -1, fdMin = -1, fdMax = -1;
    for (const auto& s : curve) {
      // Drops the 30 s sample as warm-up, but only if more than two exist: a 60 s run keeps both
      // of its samples, a 90 s run keeps those at 60 and 90.
      if (s.t < 60 && curve.size() > 2) continue;
      // -1 means no sample yet, so the first one replaces it instead of losing to it in min. The
      // maxima need no such test.
      rssMin = rssMin < 0 ? s.rss : std::min(rssMin, s.rss);
      rssMax = std::max(rssMax, s.rss);
      fdMin = fdMin < 0 ? s.fds : std::min(fdMin, s.fds);
      fdMax = std::max(fdMax, s.fds);
    }
    state.counters["calls"] = double(calls.load());
    state.counters["calls_per_s"] = double(calls.load()) / seconds;
    state.counters["failed"] = double(failed.load());
    state.counters["rss_min_MB"] = double(rssMin) / 1024;
    state.counters["rss_max_MB"] = double(rssMax) / 1024;
    state.counters["fds_min"] = double(fdMin);
    state.counters["fds_max"] = double(fdMax);
  }
  (void)(*plugin)->ShutdownAndWait();
  // Only after the plugin has stopped, since its kubeconfig lives in this directory.
  std::filesystem::remove_all(dir);
}
// One iteration is the whole soak; without the fixed count the library could repeat it. Real time,
// since this thread mostly sleeps.
BENCHMARK(BM_Soak64PackageInstallBackups)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
