// A kubeconfig user whose exec credential plugin never answers, such as a
// cloud CLI waiting on a metadata service that is down, through the built
// plugin as the host drives it: calls end at the host's deadline, Shutdown
// ends the process with status 0 at once, SIGTERM ends it too, and in every
// case nothing of the exec plugin is left behind. The same for the inspect
// tool stopped with Ctrl-C.
//
// The exec plugin (kubetest::WriteSlowExecPlugin) starts a child of its own,
// records both process ids, and never answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/support/actions_e2e.h"
#include "tests/support/env.h"
#include "tests/support/kube.h"

namespace actions_e2e {
namespace {

using namespace std::chrono_literals;

// An API stand-in and a kubeconfig whose user is the hung exec plugin.
class HungExecConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    kubestub::Options o;
    o.Tokens = {{"e2e-token", "orvanta"}};
    auto api = kubestub::Server::Start(o);
    ASSERT_TRUE(api.has_value()) << api.error().Text();
    server = std::move(*api);
    script = kubetest::WriteSlowExecPlugin(dir);
    std::string exec = "{apiVersion: client.authentication.k8s.io/v1, command: " + script +
                       ", interactiveMode: Never, env: [{name: KT_DIR, value: " + dir.path() +
                       "}]}";
    kubeconfig = dir.Write("kubeconfig", kubestub::Kubeconfig(*server, {{"exec", exec}}));
  }

  std::vector<kubetest::ExecRun> Runs(size_t n) { return kubetest::ExecRuns(dir, n); }

  kubetest::TempDir dir;
  std::string script, kubeconfig;
  std::unique_ptr<kubestub::Server> server;
};

// The tool, stopped with Ctrl-C while its exec plugin hangs, takes the exec
// plugin along, although the plugin's group of its own keeps the terminal's
// SIGINT from reaching it.
TEST_F(HungExecConfig, InterruptedInspectToolLeavesNoExecProcess) {
  const std::string inspect = testsupport::EnvPath("ORVANTA_INSPECT_BINARY");
  std::string env0 = "KUBECONFIG=" + kubeconfig, env1 = "PATH=/usr/bin:/bin";
  char* envp[] = {env0.data(), env1.data(), nullptr};
  char arg1[] = "packageinstall", arg2[] = "apps/p";
  char* argv[] = {const_cast<char*>(inspect.c_str()), arg1, arg2, nullptr};
  const pid_t tool = ::fork();
  if (tool == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  ASSERT_GT(tool, 0);
  auto runs = Runs(1);
  ASSERT_EQ(runs.size(), 1u) << "the tool never ran the exec plugin";
  ASSERT_EQ(::kill(tool, SIGINT), 0);
  ASSERT_TRUE(kubetest::WaitForExit(tool, 5s)) << "the tool kept running";
  int st = 0;
  ASSERT_EQ(::waitpid(tool, &st, 0), tool);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << "wait status " << st;
  EXPECT_TRUE(kubetest::WaitForExit(runs[0].leader, 0ms)) << "the exec plugin still runs";
  EXPECT_TRUE(kubetest::WaitForExit(runs[0].child, 5s)) << "its child still runs";
}

class HungExecPluginTest : public HungExecConfig {
 protected:
  void SetUp() override {
    HungExecConfig::SetUp();
    if (HasFatalFailure()) return;
    tools::driver::Options opts;
    opts.binary = testsupport::EnvPath("ORVANTA_PLUGIN_BINARY");
    opts.env["KUBECONFIG"] = kubeconfig;
    opts.unset = {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT",
                  "ORVANTA_CARVEL_APP_LIST_TTL"};
    opts.autoMTLS = true;
    auto p = tools::driver::PluginProcess::Start(std::move(opts));
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    plugin = std::move(*p);
    backup = v2::BackupItemAction::NewStub(plugin->Channel());
  }

  void TearDown() override {
    if (plugin) {
      auto st = plugin->ShutdownAndWait();
      EXPECT_TRUE(st.has_value() && st->exited && st->code == 0)
          << (st ? st->String() : st.error().Text());
    }
  }

  grpc::Status BackupWithin(std::chrono::milliseconds deadline) {
    return PackageInstallBackupWithin(*backup, deadline);
  }

  // Ends the plugin process with `end` and checks that it exits as `want`
  // says within 1 s, leaving no process of any exec run behind: each one has
  // ended, and the plugin reaped its group before it exited.
  void EndAndExpectNothingLeft(const std::function<void()>& end,
                               const std::function<void(const tools::driver::ExitStatus&)>& want) {
    auto runs = Runs(1);
    ASSERT_FALSE(runs.empty()) << "the exec plugin never ran";
    end();
    auto exit = plugin->Wait(1s);
    ASSERT_TRUE(exit.has_value()) << "still running 1 s later: " << exit.error().Text();
    want(*exit);
    plugin.reset();
    for (const auto& r : Runs(1)) {
      EXPECT_FALSE(kubetest::GroupExists(r.leader)) << "exec plugin group " << r.leader << " left";
      EXPECT_TRUE(kubetest::WaitForExit(r.leader, 0ms)) << "exec plugin " << r.leader << " runs";
      EXPECT_TRUE(kubetest::WaitForExit(r.child, 0ms)) << "its child " << r.child << " runs";
    }
  }

  std::unique_ptr<tools::driver::PluginProcess> plugin;
  std::unique_ptr<v2::BackupItemAction::Stub> backup;
};

// Each call ends at the host's deadline; the plugin's own call gives up its
// wait too (the action logs why), and a run nobody waits for any more is
// killed at once, with what it started.
TEST_F(HungExecPluginTest, CallsEndAtTheirDeadlineAndAnAbandonedRunIsKilled) {
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    auto st = BackupWithin(1s);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
    auto runs = Runs(i);
    ASSERT_EQ(runs.size(), static_cast<size_t>(i)) << "the call did not run the exec plugin";
    EXPECT_TRUE(kubetest::WaitForExit(runs[i - 1].leader, 10s)) << "the abandoned run goes on";
    EXPECT_TRUE(kubetest::WaitForExit(runs[i - 1].child, 10s)) << "its child goes on";
  }
  EXPECT_TRUE(plugin->WaitForStderr("exec: waiting for executable " + script, 10s))
      << plugin->Stderr();
}

// Shutdown with calls waiting for the hung exec plugin: status 0 within 1 s,
// and nothing of the exec plugin left.
TEST_F(HungExecPluginTest, ShutdownExitsAtOnceAndLeavesNoExecProcess) {
  constexpr int kCalls = 3;
  std::vector<grpc::Status> results(kCalls);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&, i] { results[i] = BackupWithin(60s); });
  }
  EndAndExpectNothingLeft([&] { ASSERT_TRUE(plugin->Shutdown()); },
                          [](const tools::driver::ExitStatus& st) {
                            EXPECT_TRUE(st.exited && st.code == 0) << st.String();
                          });
  for (auto& t : calls) t.join();
  for (const auto& r : results) EXPECT_FALSE(r.ok());
}

// SIGTERM still ends the process at once, as its default action does, and
// takes the exec plugin with it.
TEST_F(HungExecPluginTest, SigtermLeavesNoExecProcess) {
  grpc::Status held;
  std::thread call([&] { held = BackupWithin(60s); });
  EndAndExpectNothingLeft([&] { ASSERT_TRUE(plugin->Signal(SIGTERM)); },
                          [](const tools::driver::ExitStatus& st) {
                            EXPECT_FALSE(st.exited) << st.String();
                            EXPECT_EQ(st.signal, SIGTERM) << st.String();
                          });
  call.join();
  EXPECT_FALSE(held.ok());
}

}  // namespace
}  // namespace actions_e2e
