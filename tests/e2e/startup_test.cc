// Start-up of the real binary: the cluster client is built before anything
// is served, a missing configuration ends the process with one line, and a
// cluster that is down fails the first read, not the start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/actions_e2e.h"

namespace actions_e2e {
namespace {

// Starts the real binary, which must end at once with status 1, nothing on
// stdout and exactly `stderrText` on stderr.
void ExpectRefusedStart(const tools::driver::Options& opts, const std::string& stderrText) {
  auto p = tools::driver::PluginProcess::Spawn(opts);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto exit = (*p)->Wait(std::chrono::seconds(20));
  ASSERT_TRUE(exit.has_value()) << exit.error().Text();
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 1);
  ASSERT_TRUE((*p)->WaitForOutputEnd(std::chrono::seconds(10)));
  EXPECT_EQ((*p)->Stdout(), "");
  EXPECT_EQ((*p)->Stderr(), stderrText);
}

// Each bad value of the setting `name` ends the start with exactly its line
// (and a line feed), before any handshake.
void ExpectSettingRefused(const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& cases) {
  auto api = kubestub::Server::Start({});
  ASSERT_TRUE(api.has_value());
  std::string dir =
      std::filesystem::temp_directory_path() / ("startup-setting-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/config") << kubestub::Kubeconfig(**api, {{"token", "t"}});
  for (const auto& [value, line] : cases) {
    SCOPED_TRACE(name + "=\"" + value + "\"");
    tools::driver::Options opts;
    opts.binary = testsupport::EnvPath("ORVANTA_PLUGIN_BINARY");
    opts.env["KUBECONFIG"] = dir + "/config";
    opts.env[name] = value;
    opts.unset = {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"};
    for (const char* other : {"ORVANTA_CARVEL_APP_LIST_TTL", "ORVANTA_CARVEL_LOG_LEVEL"}) {
      if (name != other) opts.unset.push_back(other);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectRefusedStart(opts, line + "\n"));
  }
  std::filesystem::remove_all(dir);
}

TEST(StartupTest, NoConfigurationAnywhere) {
  std::string home =
      std::filesystem::temp_directory_path() / ("startup-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  tools::driver::Options opts;
  opts.binary = testsupport::EnvPath("ORVANTA_PLUGIN_BINARY");
  opts.env["HOME"] = home;
  opts.unset = {"KUBECONFIG", "KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"};
  ASSERT_NO_FATAL_FAILURE(ExpectRefusedStart(
      opts,
      "ERROR: Failed creating kubernetes client: invalid configuration: no configuration has been "
      "provided, try setting KUBERNETES_MASTER environment variable\n"));
  std::filesystem::remove_all(home);
}

// Without the cookie the real binary ends at once, while gRPC may still be
// starting on its background thread: the exit must be the plain refusal every
// time, never a crash in the exit path.
TEST(StartupTest, NoCookieEndsCleanlyWhileGrpcStarts) {
  auto api = kubestub::Server::Start({});
  ASSERT_TRUE(api.has_value());
  std::string dir =
      std::filesystem::temp_directory_path() / ("startup-cookie-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/config") << kubestub::Kubeconfig(**api, {{"token", "t"}});
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("start " + std::to_string(i));
    tools::driver::Options opts;
    opts.binary = testsupport::EnvPath("ORVANTA_PLUGIN_BINARY");
    opts.env["KUBECONFIG"] = dir + "/config";
    opts.unset = {tools::driver::kCookieKey, "KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"};
    ASSERT_NO_FATAL_FAILURE(
        ExpectRefusedStart(opts,
                           "This binary is a plugin. These are not meant to be executed directly.\n"
                           "Please execute the program that consumes these plugins, which will\n"
                           "load any plugins automatically\n"));
  }
  std::filesystem::remove_all(dir);
}

// An App list time-to-live that does not read as a positive Go duration ends
// the start like a bad cluster configuration: one line, status 1, no handshake.
TEST(StartupTest, InvalidAppListTTL) {
  ExpectSettingRefused(
      "ORVANTA_CARVEL_APP_LIST_TTL",
      {
          {"abc", R"(ERROR: invalid ORVANTA_CARVEL_APP_LIST_TTL: time: invalid duration "abc")"},
          {"60",
           R"(ERROR: invalid ORVANTA_CARVEL_APP_LIST_TTL: time: missing unit in duration "60")"},
          {"1d",
           R"(ERROR: invalid ORVANTA_CARVEL_APP_LIST_TTL: time: unknown unit "d" in duration "1d")"},
          {" 60s", R"(ERROR: invalid ORVANTA_CARVEL_APP_LIST_TTL: time: invalid duration " 60s")"},
          {"-2m", R"(ERROR: invalid ORVANTA_CARVEL_APP_LIST_TTL: negative duration "-2m")"},
      });
}

// ORVANTA_CARVEL_LOG_LEVEL names the level in any letter case; empty means
// info. Any other text ends the start as a bad App list setting does.
TEST(StartupTest, LogLevelSetting) {
  struct Valid {
    std::string value;
    bool debug, info;  // a debug line and an info line are written
  };
  const std::vector<Valid> valid = {
      {"", false, true},         {"info", false, true},   {"INFO", false, true},
      {"Debug", true, true},     {"tRaCe", true, true},   {"warn", false, false},
      {"Warning", false, false}, {"ERROR", false, false}, {"fatal", false, false},
      {"Panic", false, false},
  };
  for (const auto& c : valid) {
    SCOPED_TRACE("\"" + c.value + "\"");
    auto cluster = Cluster::Start({{"ORVANTA_CARVEL_LOG_LEVEL", c.value}});
    ASSERT_NE(cluster, nullptr);
    generated::RestoreItemActionExecuteResponse resp;
    auto st = cluster->Restore(
        kPackageRestore,
        R"({"apiVersion":"data.packaging.carvel.dev/v1alpha1","kind":"Package","metadata":{"name":"p"}})",
        &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    auto exit = cluster->plugin->ShutdownAndWait();
    ASSERT_TRUE(exit.has_value() && exit->exited && exit->code == 0);
    ASSERT_TRUE(cluster->plugin->WaitForOutputEnd(std::chrono::seconds(10)));
    const std::string err = cluster->plugin->Stderr();
    cluster->plugin.reset();
    if (c.debug) {
      std::string name = c.value;
      for (auto& ch : name) ch = char(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_NE(err.find("\"@message\":\"Setting log level to " + name + "\""), std::string::npos)
          << err;
    }
    EXPECT_EQ(err.find("\"level\":\"debug\"") != std::string::npos, c.debug) << err;
    EXPECT_EQ(err.find("\"@message\":\"skip restoring ") != std::string::npos, c.info) << err;
  }

  std::vector<std::pair<std::string, std::string>> invalid;
  for (std::string value : {"verbose", "5", " debug", "debug ", "information", "warnings", "off"}) {
    invalid.emplace_back(value, "ERROR: invalid ORVANTA_CARVEL_LOG_LEVEL: unknown log level \"" +
                                    value +
                                    "\" (trace, debug, info, warning, error, fatal or panic)");
  }
  ExpectSettingRefused("ORVANTA_CARVEL_LOG_LEVEL", invalid);
}

TEST(StartupTest, ClusterDownFailsTheReadNotTheStart) {
  // A port that nothing listens on: bind, note it, close.
  auto api = kubestub::Server::Start({});
  ASSERT_TRUE(api.has_value());
  std::string kubeconfig = kubestub::Kubeconfig(**api, {{"token", "t"}});
  std::string url = (*api)->URL();
  (*api)->Stop();
  std::string dir =
      std::filesystem::temp_directory_path() / ("startup-kc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/config") << kubeconfig;

  tools::driver::Options opts;
  opts.binary = testsupport::EnvPath("ORVANTA_PLUGIN_BINARY");
  opts.args = {"--log-level=debug"};  // arguments change nothing
  opts.env["KUBECONFIG"] = dir + "/config";
  opts.unset = {"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT", "ORVANTA_CARVEL_LOG_LEVEL"};
  auto p = tools::driver::PluginProcess::Start(opts);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto stub = v2::BackupItemAction::NewStub((*p)->Channel());
  v2::ExecuteRequest req;
  req.set_plugin(kPackageInstallAction);
  req.set_item(
      R"({"apiVersion":"packaging.carvel.dev/v1alpha1","kind":"PackageInstall","metadata":{"name":"p","namespace":"ns"}})");
  req.set_backup("{}");
  v2::ExecuteResponse resp;
  auto st = stub->Execute(Ctx().get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_TRUE(st.error_message().starts_with("unable to get associated App ID: "))
      << st.error_message();
  EXPECT_NE(st.error_message().find(url.substr(std::string("https://").size())), std::string::npos)
      << "names the host that failed: " << st.error_message();
  auto exit = (*p)->ShutdownAndWait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ((*p)->Stderr().find("\"level\":\"debug\""), std::string::npos)
      << "logs at info whatever the arguments";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace actions_e2e
