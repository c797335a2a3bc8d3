// An API server having a bad day must neither lose items nor hold the
// plugin: a throttled read is retried and the backup goes through; an App
// list cut or stalled half-way (an API server restarting) is read again and
// the backup keeps its items; a call the host gives up on lets go of its
// request, also while bytes keep trickling in or while a name is resolved
// that no DNS server answers for; and Shutdown ends the process promptly
// with calls still waiting on the cluster.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "tests/support/actions_e2e.h"
#include "tests/support/silent_resolver.h"
#include "tools/kubestub/fixtures.h"

namespace actions_e2e {
namespace {

constexpr char kAppPath[] = "/apis/kappctrl.k14s.io/v1alpha1/namespaces/ns/apps/p";

class StalledAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster = Cluster::Start();
    ASSERT_NE(cluster, nullptr);
    ASSERT_TRUE(cluster->api->Add(Obj(
        R"({"apiVersion":"kappctrl.k14s.io/v1alpha1","kind":"App","metadata":{"name":"p","namespace":"ns"},"spec":{}})")));
    ASSERT_TRUE(cluster->api->Add(Obj(
        R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"p.app","namespace":"ns"},"data":{}})")));
    // Discovery and a connection first, so the held request is the App read.
    v2::ExecuteResponse resp;
    auto st = cluster->Backup(kPackageInstallAction, kPackageInstall, kBackup, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }

  void HoldAppReads(int times) {
    kubestub::Failure hold;
    hold.PathPrefix = kAppPath;
    hold.Hold = true;
    hold.Times = times;
    cluster->api->InjectFailure(hold);
  }

  grpc::Status BackupWithin(std::chrono::milliseconds deadline) {
    return PackageInstallBackupWithin(*cluster->backup, deadline);
  }

  std::unique_ptr<Cluster> cluster;
};

TEST_F(StalledAPITest, HostDeadlineAbortsTheCallsRequest) {
  HoldAppReads(1);
  uint64_t before = cluster->api->RequestCount(kAppPath);
  auto st = BackupWithin(std::chrono::milliseconds(1500));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
  ASSERT_EQ(cluster->api->RequestCount(kAppPath), before + 1)
      << "the App read never reached the server";
  // The plugin closed the held connection: its request was aborted, not left
  // waiting for the server.
  EXPECT_TRUE(cluster->api->WaitHeld(0, std::chrono::seconds(10)));
  // The action's error path ran, as for any failed read.
  EXPECT_TRUE(cluster->plugin->WaitForStderr("context canceled", std::chrono::seconds(10)))
      << cluster->plugin->Stderr();
  // And the plugin serves the next call as usual.
  v2::ExecuteResponse resp;
  auto next = cluster->Backup(kPackageInstallAction, kPackageInstall, kBackup, &resp);
  EXPECT_TRUE(next.ok()) << next.error_message();
}

// API Priority and Fairness turning a read away with Retry-After: the
// plugin waits as asked, reads again, and the backup carries every item.
TEST_F(StalledAPITest, ThrottledReadIsRetried) {
  uint64_t before = cluster->api->RequestCount(kAppPath);
  cluster->api->InjectFailure(kubestub::Throttled(kAppPath, 1, 1));
  v2::ExecuteResponse resp;
  auto st = cluster->Backup(kPackageInstallAction, kPackageInstall, kBackup, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(cluster->api->RequestCount(kAppPath), before + 2);
  EXPECT_GE(resp.additionalitems_size(), 2) << "the App and its config map";
}

// The API server's deprecation warnings reach the plugin's log, once.
TEST_F(StalledAPITest, APIWarningsAreLoggedOnce) {
  kubestub::Failure warn;
  warn.PathPrefix = kAppPath;
  warn.Code = 0;
  warn.Headers = {{"Warning", R"(299 - "kappctrl.k14s.io/v1alpha1 App is deprecated")"}};
  cluster->api->InjectFailure(warn);
  for (int i = 0; i < 2; ++i) {
    v2::ExecuteResponse resp;
    auto st = cluster->Backup(kPackageInstallAction, kPackageInstall, kBackup, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  const std::string line = "Warning: kappctrl.k14s.io/v1alpha1 App is deprecated";
  ASSERT_TRUE(cluster->plugin->WaitForStderr(line, std::chrono::seconds(10)))
      << cluster->plugin->Stderr();
  std::string log = cluster->plugin->Stderr();
  EXPECT_EQ(log.find(line), log.rfind(line)) << "logged more than once:\n" << log;
  size_t at = log.rfind('\n', log.find(line));
  std::string entry = log.substr(at == std::string::npos ? 0 : at + 1);
  entry = entry.substr(0, entry.find('\n'));
  EXPECT_NE(entry.find(R"("level":"warning")"), std::string::npos) << entry;
}

// A read whose body trickles in, a few bytes at a time, for ever: the host's
// deadline ends it although bytes keep arriving, and Shutdown during such a
// read exits 0 at once.
TEST_F(StalledAPITest, TricklingBodyEndsAtTheDeadlineAndOnShutdown) {
  kubestub::Failure trickle;
  trickle.PathPrefix = kAppPath;
  trickle.Code = 0;
  trickle.TrickleEvery = std::chrono::milliseconds(20);
  cluster->api->InjectFailure(trickle);
  auto st = BackupWithin(std::chrono::milliseconds(1500));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
  EXPECT_TRUE(cluster->api->WaitHeld(0, std::chrono::seconds(10)))
      << "the trickling read was not aborted";

  grpc::Status held;
  std::thread caller([&] { held = BackupWithin(std::chrono::seconds(60)); });
  ASSERT_TRUE(cluster->api->WaitHeld(1, std::chrono::seconds(10)));
  std::string socket = cluster->plugin->HostPath(cluster->plugin->handshake().address);
  ASSERT_TRUE(cluster->plugin->Shutdown());
  auto exit = cluster->plugin->Wait(std::chrono::seconds(5));
  ASSERT_TRUE(exit.has_value()) << exit.error().Text();
  EXPECT_TRUE(exit->exited && exit->code == 0) << exit->String();
  struct stat sb;
  EXPECT_NE(::stat(socket.c_str(), &sb), 0) << "socket left behind: " << socket;
  caller.join();
  EXPECT_FALSE(held.ok());
  cluster->plugin.reset();
}

// Calls waiting on a hung API server do not keep the process alive: Shutdown
// cuts them off, the process exits 0 and its socket is gone.
TEST_F(StalledAPITest, ShutdownCutsOffCallsHeldByTheAPI) {
  HoldAppReads(-1);
  constexpr int kCalls = 3;
  std::vector<std::thread> callers;
  std::vector<grpc::Status> results(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] { results[i] = BackupWithin(std::chrono::seconds(60)); });
  }
  ASSERT_TRUE(cluster->api->WaitHeld(kCalls, std::chrono::seconds(10)));
  std::string socket = cluster->plugin->HostPath(cluster->plugin->handshake().address);
  struct stat sb;
  ASSERT_EQ(::stat(socket.c_str(), &sb), 0);

  ASSERT_TRUE(cluster->plugin->Shutdown());
  // Well inside the host's grace period, although every call is still held.
  auto exit = cluster->plugin->Wait(std::chrono::seconds(5));
  ASSERT_TRUE(exit.has_value()) << exit.error().Text();
  EXPECT_TRUE(exit->exited && exit->code == 0) << exit->String();
  EXPECT_NE(::stat(socket.c_str(), &sb), 0) << "socket left behind: " << socket;
  for (auto& t : callers) t.join();
  for (const auto& r : results) EXPECT_FALSE(r.ok());
  EXPECT_TRUE(cluster->api->WaitHeld(0, std::chrono::seconds(10)));
  cluster->plugin.reset();
}

// SIGTERM ends the process at once, as its default action does, calls held
// or not; the socket file goes with it.
TEST_F(StalledAPITest, SigtermEndsTheProcessAndRemovesTheSocket) {
  HoldAppReads(-1);
  grpc::Status held;
  std::thread caller([&] { held = BackupWithin(std::chrono::seconds(60)); });
  ASSERT_TRUE(cluster->api->WaitHeld(1, std::chrono::seconds(10)));
  std::string socket = cluster->plugin->HostPath(cluster->plugin->handshake().address);
  ASSERT_TRUE(cluster->plugin->Signal(SIGTERM));
  auto exit = cluster->plugin->Wait(std::chrono::seconds(5));
  ASSERT_TRUE(exit.has_value()) << exit.error().Text();
  EXPECT_FALSE(exit->exited) << exit->String();
  EXPECT_EQ(exit->signal, SIGTERM) << exit->String();
  struct stat sb;
  EXPECT_NE(::stat(socket.c_str(), &sb), 0) << "socket left behind: " << socket;
  caller.join();
  EXPECT_FALSE(held.ok());
  cluster->plugin.reset();
}

constexpr char kAppsList[] = "/apis/kappctrl.k14s.io/v1alpha1/apps";

// A namespace whose App comes last in a list of 41, so that a cut at half
// the list's body falls before it.
class CutListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster = Cluster::Start({{"ORVANTA_CARVEL_IDLE_TIMEOUT_MS", "300"}});
    ASSERT_NE(cluster, nullptr);
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(cluster->api->Add(
          kubestub::SyntheticApp("bulk", "app-" + std::to_string(i), "id", 2000)));
    }
    ASSERT_TRUE(cluster->api->Add(kubestub::SyntheticApp("zz-team", "last", "42")));
    ASSERT_TRUE(cluster->api->Add(kubestub::SyntheticPackageInstall("zz-team", "last")));
  }

  // A backup of its own each time, so the App list is read afresh.
  grpc::Status BackupNamespace(int n, v2::ExecuteResponse* resp) {
    std::string backup = R"({"apiVersion":"orvanta.io/v1","kind":"Backup","metadata":{"name":"b-)" +
                         std::to_string(n) + R"(","uid":"u-)" + std::to_string(n) +
                         R"("},"spec":{}})";
    std::string ns =
        R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"team-a","labels":{"kapp.k14s.io/app":"42"}},"spec":{}})";
    return cluster->Backup(kNamespaceAction, ns, backup, resp);
  }

  std::unique_ptr<Cluster> cluster;
};

TEST_F(CutListTest, ListCutOrStalledAtHalfOnTheFirstTryKeepsTheItem) {
  struct Row {
    std::string name;
    kubestub::Failure fault;
  };
  auto cut = [](auto set) {
    kubestub::Failure f;
    f.PathPrefix = kAppsList;
    f.Code = 0;
    f.Times = 1;
    set(f);
    return f;
  };
  const Row rows[] = {
      {"reset", cut([](auto& f) {
         f.TruncateAfter = kubestub::Failure::kHalf;
         f.CutWith = kubestub::Failure::Cut::Reset;
       })},
      {"closed", cut([](auto& f) { f.TruncateAfter = kubestub::Failure::kHalf; })},
      {"stalled", cut([](auto& f) {
         f.Hold = true;
         f.HoldAfter = kubestub::Failure::kHalf;
       })},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    uint64_t before = cluster->api->RequestCount(kAppsList);
    cluster->api->InjectFailure(row.fault);
    v2::ExecuteResponse resp;
    auto st = BackupNamespace(++n, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(Ids(resp.additionalitems()),
              std::vector<std::string>{"packageinstalls.packaging.carvel.dev zz-team/last"});
    EXPECT_EQ(cluster->api->RequestCount(kAppsList), before + 2);
  }
}

TEST_F(CutListTest, ListCutOnEveryTryFailsTheItemAfterTheLastTry) {
  kubestub::Failure f;
  f.PathPrefix = kAppsList;
  f.Code = 0;
  f.TruncateAfter = kubestub::Failure::kHalf;
  cluster->api->InjectFailure(f);
  uint64_t before = cluster->api->RequestCount(kAppsList);
  v2::ExecuteResponse resp;
  auto st = BackupNamespace(1, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(),
            "error getting associated App for Namespace team-a: unable to list Apps in "
            "cluster-scope: Get \"" +
                cluster->api->URL() + kAppsList + "\": unexpected EOF");
  EXPECT_EQ(cluster->api->RequestCount(kAppsList), before + 11);
}

// The API server named by a host name that the DNS server never answers for:
// the call ends at the host's deadline, and Shutdown still ends the process
// at once, although the lookup goes on.
TEST(SilentResolverTest, CallEndsAtTheHostsDeadlineAndShutdownExits) {
  auto dns = testsupport::SilentResolver::Start();
  if (!dns) GTEST_SKIP() << "needs root, for port 53 and a mount namespace";
  kubestub::Options o;
  o.Tokens = {{"e2e-token", "orvanta"}};
  auto api = kubestub::Server::Start(o);
  ASSERT_TRUE(api.has_value()) << api.error().Text();
  char tmpl[] = "/tmp/silent-dns-e2e-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string kubeconfig = kubestub::Kubeconfig(**api, {{"token", "e2e-token"}});
  const std::string ip = "127.0.0.1:";
  kubeconfig.replace(kubeconfig.find(ip), ip.size() - 1, "api.silent.test");
  std::ofstream(dir + "/kubeconfig") << kubeconfig;

  tools::driver::Options opts;
  opts.binary = "/usr/bin/unshare";
  opts.args = dns->Wrap(testsupport::EnvPath("ORVANTA_PLUGIN_BINARY"));
  opts.env["KUBECONFIG"] = dir + "/kubeconfig";
  opts.unset = {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT", "ORVANTA_CARVEL_APP_LIST_TTL",
                "ORVANTA_CARVEL_IDLE_TIMEOUT_MS"};
  opts.autoMTLS = true;
  auto p = tools::driver::PluginProcess::Start(std::move(opts));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto backup = v2::BackupItemAction::NewStub((*p)->Channel());

  auto st = PackageInstallBackupWithin(*backup, std::chrono::milliseconds(1500));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
  EXPECT_TRUE(dns->WaitQuery("api", std::chrono::seconds(10))) << "the plugin never asked";
  EXPECT_TRUE((*p)->WaitForStderr("context canceled", std::chrono::seconds(10))) << (*p)->Stderr();
  EXPECT_EQ((*api)->RequestCount(), 0u);

  ASSERT_TRUE((*p)->Shutdown());
  auto exit = (*p)->Wait(std::chrono::seconds(5));
  ASSERT_TRUE(exit.has_value()) << exit.error().Text();
  EXPECT_TRUE(exit->exited && exit->code == 0) << exit->String();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace actions_e2e
