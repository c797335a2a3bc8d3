// Listing Apps through the cluster client from the local API stand-in:
// 1,000 and 10,000 Apps of about 4 KB each, every App looked at as the
// namespace backup action's scan does.
//
// The stand-in runs in a child process (forked before any thread exists), so
// the figures are the client's own:
//   client_cpu_ms          process CPU time per list (parsing, TLS, HTTP, gzip)
//   peak_KiB_over_base     peak resident memory above the resident size
//                          measured just before the lists (after one warm-up
//                          list), i.e. what a list adds
//   largest_app_KiB        the largest single App's JSON
//   bytes_per_second       list text decoded per second of wall time
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/carvel/cluster_client.h"
#include "platform/kube/client.h"
#include "platform/kube/cluster_client.h"
#include "platform/kube/http_client.h"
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
  msg << (*s)->URL() << "\n"
      << info.bytes[0] << "\n"
      << info.bytes[1] << "\n"
      << info.largest << "\n"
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

// gzip false: the client does not ask for compression, so the stand-in
// sends plain text.
std::shared_ptr<Client> NewClient(bool gzip = true) {
  Config c;
  c.DisableCompression = !gzip;
  c.Host = served.url;
  c.TLS.CAData = served.ca;
  c.BearerToken = "bench-token";
  c.QPS = -1;
  auto scheme = std::make_shared<platform::kube::Scheme>();
  (void)pkg::carvel::AddToScheme(*scheme);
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
  auto client = NewClient(state.range(1) != 0);
  if (!client) {
    state.SkipWithError("client");
    return;
  }
  size_t seen = 0;
  auto list = [&] {
    return client->List(kApp, ns, [&](const boost::json::object& a) { return Scan(a, seen); });
  };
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
BENCHMARK(BM_ListApps)
    ->ArgNames({"apps", "gzip"})
    ->ArgsProduct({{kSizes[0], kSizes[1]}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One small object read: the cluster client's CPU per Get of one App over a
// kept-alive connection (what the package-install backup does twice a call).
void BM_GetApp(benchmark::State& state) {
  auto client = NewClient();
  if (!client) {
    state.SkipWithError("client");
    return;
  }
  auto get = [&] { return client->Get(kApp, "n1000", "app-0"); };
  if (!get()) {  // warm-up: connection, discovery
    state.SkipWithError("get failed");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    double c0 = CPUSeconds();
    auto app = get();
    cpu += CPUSeconds() - c0;
    if (!app) {
      state.SkipWithError(app.error().Text().c_str());
      return;
    }
  }
  state.counters["client_cpu_us"] = cpu * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GetApp)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same read at the HTTP layer alone: the client's CPU for the exchange
// (request, TLS, response head and body handed to a sink), without the JSON
// decoding that BM_GetApp includes. The figure to hold against the floor
// below, which does no more.
class DiscardSink : public platform::kube::ResponseSink {
 public:
  platform::errors::Status Begin(long status, std::string_view) override {
    if (status != 200) return std::unexpected(platform::errors::Errorf("status %d", int(status)));
    return {};
  }
  platform::errors::Status Data(std::string_view chunk) override {
    bytes += chunk.size();
    return {};
  }
  bool Restart() override {
    bytes = 0;
    return true;
  }
  size_t bytes = 0;
};

void BM_HTTPGetApp(benchmark::State& state) {
  Config c;
  c.Host = served.url;
  c.TLS.CAData = served.ca;
  c.BearerToken = "bench-token";
  c.QPS = -1;
  auto client = platform::kube::HTTPClient::New(c);
  if (!client) {
    state.SkipWithError("client");
    return;
  }
  const std::string path = "/apis/kappctrl.k14s.io/v1alpha1/namespaces/n1000/apps/app-0";
  DiscardSink warm;
  if (!(*client)->Get(path, warm)) {
    state.SkipWithError("get failed");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    DiscardSink sink;
    double c0 = CPUSeconds();
    auto st = (*client)->Get(path, sink);
    cpu += CPUSeconds() - c0;
    if (!st || sink.bytes == 0) {
      state.SkipWithError(st ? "empty body" : st.error().Text().c_str());
      return;
    }
  }
  state.counters["client_cpu_us"] = cpu * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HTTPGetApp)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor under the figures above: the same request and response over a
// bare OpenSSL connection that reads ahead, so a response that arrived whole
// takes one send and one receive. No HTTP library does less.
struct RawTLS {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  ~RawTLS() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
  bool Connect() {
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return false;
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    BIO* bio = BIO_new_mem_buf(served.ca.data(), static_cast<int>(served.ca.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!ca) return false;
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
    X509_free(ca);
    auto colon = served.url.rfind(':');
    int port = std::atoi(served.url.c_str() + colon + 1);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ssl = SSL_new(ctx);
    SSL_set1_host(ssl, "127.0.0.1");
    SSL_set_fd(ssl, fd);
    return SSL_connect(ssl) == 1;
  }
  // Sends `req`; returns the response body's size, or -1.
  long Exchange(const std::string& req, std::string& buf) {
    if (SSL_write(ssl, req.data(), static_cast<int>(req.size())) <= 0) return -1;
    buf.clear();
    size_t headEnd = std::string::npos, want = 0;
    char chunk[16384];
    for (;;) {
      int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return -1;
      buf.append(chunk, static_cast<size_t>(n));
      if (headEnd == std::string::npos) {
        headEnd = buf.find("\r\n\r\n");
        if (headEnd == std::string::npos) continue;
        auto cl = buf.find("Content-Length: ");
        if (cl == std::string::npos || cl > headEnd) return -1;
        want = headEnd + 4 + std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      }
      if (buf.size() >= want) return static_cast<long>(want - headEnd - 4);
    }
  }
};

void BM_RawTLSGetApp(benchmark::State& state) {
  RawTLS c;
  if (!c.Connect()) {
    state.SkipWithError("TLS connection failed");
    return;
  }
  std::string host = served.url.substr(std::strlen("https://"));
  std::string req =
      "GET /apis/kappctrl.k14s.io/v1alpha1/namespaces/n1000/apps/app-0 HTTP/1.1\r\n"
      "Host: " +
      host +
      "\r\nAccept: application/json\r\n"
      "Authorization: Bearer bench-token\r\nUser-Agent: bench\r\n\r\n";
  std::string buf;
  if (c.Exchange(req, buf) <= 0) {
    state.SkipWithError("no response");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    double c0 = CPUSeconds();
    long n = c.Exchange(req, buf);
    cpu += CPUSeconds() - c0;
    if (n <= 0) {
      state.SkipWithError("exchange failed");
      return;
    }
  }
  state.counters["client_cpu_us"] = cpu * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RawTLSGetApp)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What one log line costs its writer: a 250-byte write to a pipe whose reader
// (the host, reading the plugin's standard error) waits in read and wakes for
// every line.
void BM_LogLineToPipe(benchmark::State& state) {
  int p[2];
  if (::pipe(p) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::thread reader([fd = p[0]] {
    char b[4096];
    while (::read(fd, b, sizeof b) > 0) {
    }
  });
  std::string line(249, 'x');
  line += '\n';
  double cpu = 0;
  for (auto _ : state) {
    timespec t0, t1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    bool ok = ::write(p[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    cpu += double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
    if (!ok) {
      state.SkipWithError("write");
      break;
    }
    // The plugin writes a call's lines microseconds apart, each to a reader
    // that has gone back to sleep; give it the time to do so.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  state.counters["writer_cpu_us"] = cpu * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LogLineToPipe)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
