// Listing Apps through the cluster client from the local API stand-in:
// 1,000 and 10,000 Apps of about 4 KB each, every App looked at as the
// namespace backup action's scan does.
//
// The stand-in runs in a child process (forked before any thread exists), so
// the figures are the client's own:
//   client_cpu_ms          process CPU time per list (parsing, TLS, curl)
//   peak_KiB_over_base     peak resident memory above the resident size
//                          measured just before the lists (after one warm-up
//                          list), i.e. what a list adds
//   largest_app_KiB        the largest single App's JSON
//   bytes_per_second       list text decoded per second of wall time
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/kube/client.h"
#include "platform/kube/cluster_client.h"
#include "tools/kubestub/fixtures.h"
#include "tools/kubestub/kubestub.h"

namespace {

using platform::kube::Client;
using platform::kube::Config;
using platform::kube::GroupVersionKind;

const GroupVersionKind kApp{"kappctrl.k14s.io", "v1alpha1", "App"};
constexpr int kSizes[] = {1000, 10000};

struct Served {
  std::string url, ca;
  size_t bytes[2] = {0, 0};
  size_t largest = 0;
} served;
pid_t child = -1;

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

double CPUSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Child: serve namespace "n<N>" with N Apps for each size, report the address,
// CA and sizes on the pipe, and serve until the parent goes away.
[[noreturn]] void ServeInChild(int out) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  kubestub::Options o;
  o.Tokens = {{"bench-token", "bench"}};
  auto s = kubestub::Server::Start(o);
  if (!s) _exit(1);
  Served info;
  for (int k = 0; k < 2; ++k) {
    int n = kSizes[k];
    std::string ns = "n" + std::to_string(n);
    for (int i = 0; i < n; ++i) {
      // 3.5 to 4.5 KB, like real Apps with a short deploy output.
      auto app = kubestub::SyntheticApp(ns, "app-" + std::to_string(i), "id-" + std::to_string(i),
                                        3500 + (i * 37) % 1000);
      size_t len = boost::json::serialize(app).size();
      info.bytes[k] += len + 1;
      info.largest = std::max(info.largest, len);
      if (!(*s)->Add(app)) _exit(1);
    }
  }
  std::ostringstream msg;
  msg << (*s)->URL() << "\n" << info.bytes[0] << "\n" << info.bytes[1] << "\n" << info.largest << "\n"
      << (*s)->CAPEM();
  std::string m = msg.str();
  (void)!::write(out, m.data(), m.size());
  ::close(out);
  pause();
  _exit(0);
}

bool StartChild() {
  int p[2];
  if (::pipe(p) != 0) return false;
  child = ::fork();
  if (child == 0) {
    ::close(p[0]);
    ServeInChild(p[1]);
  }
  ::close(p[1]);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  std::istringstream in(all);
  in >> served.url >> served.bytes[0] >> served.bytes[1] >> served.largest;
  in.get();
  served.ca.assign(std::istreambuf_iterator<char>(in), {});
  return !served.url.empty();
}

std::shared_ptr<Client> NewClient() {
  Config c;
  c.Host = served.url;
  c.TLS.CAData = served.ca;
  c.BearerToken = "bench-token";
  c.QPS = -1;
  auto scheme = std::make_shared<platform::kube::Scheme>();
  (void)platform::kube::AddToScheme(*scheme);
  auto client = Client::New(std::make_shared<const Config>(c), scheme);
  return client ? *client : nullptr;
}

// What the namespace backup action does with each App: find the associated
// resources label; no App matches, so every one is looked at.
platform::errors::Status Scan(const boost::json::object& app, size_t& seen) {
  ++seen;
  auto* st = app.if_contains("status");
  if (!st || !st->is_object()) return {};
  auto* dep = st->as_object().if_contains("deploy");
  if (!dep || !dep->is_object()) return {};
  auto* kapp = dep->as_object().if_contains("kapp");
  if (!kapp || !kapp->is_object()) return {};
  auto* ar = kapp->as_object().if_contains("associatedResources");
  if (!ar || !ar->is_object()) return {};
  auto* label = ar->as_object().if_contains("label");
  if (label && label->is_string() && label->as_string() == "kapp.k14s.io/app=no-such-app") {
    return std::unexpected(platform::errors::Errorf("unexpected match"));
  }
  return {};
}

void BM_ListApps(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int k = n == kSizes[0] ? 0 : 1;
  const std::string ns = "n" + std::to_string(n);
  auto client = NewClient();
  if (!client) {
    state.SkipWithError("client");
    return;
  }
  size_t seen = 0;
  auto list = [&] { return client->List(kApp, ns, [&](const boost::json::object& a) { return Scan(a, seen); }); };
  if (!list()) {  // warm-up: connection, discovery, buffers
    state.SkipWithError("list failed");
    return;
  }
  // Reset the peak to the current resident size, then measure the lists.
  bool reset = false;
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    reset = std::fputs("5", f) >= 0;
    reset = (std::fclose(f) == 0) && reset;
  }
  long base = StatusKiB("VmRSS:");
  double cpu = 0;
  seen = 0;
  for (auto _ : state) {
    double c0 = CPUSeconds();
    auto st = list();
    cpu += CPUSeconds() - c0;
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
  }
  long peak = StatusKiB("VmHWM:");
  if (seen != static_cast<size_t>(n) * state.iterations()) state.SkipWithError("items lost");
  state.SetBytesProcessed(static_cast<int64_t>(served.bytes[k] * state.iterations()));
  state.SetItemsProcessed(static_cast<int64_t>(n) * state.iterations());
  state.counters["client_cpu_ms"] = cpu * 1000 / static_cast<double>(state.iterations());
  state.counters["peak_KiB_over_base"] = reset ? static_cast<double>(peak - base) : -1;
  state.counters["largest_app_KiB"] = static_cast<double>(served.largest) / 1024.0;
}
BENCHMARK(BM_ListApps)->Arg(kSizes[0])->Arg(kSizes[1])->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Fork before anything starts a thread.
  if (!StartChild()) {
    std::fprintf(stderr, "kube_list_bench: the API stand-in did not start\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return 0;
}
