// What ORVANTA_CARVEL_LOG_LEVEL=debug shows an operator, through the real
// binary: each retry of a throttled read, each App index build and each
// distinct Warning header of the API server, once per event; at the default
// level, only the warning.
#include <gtest/gtest.h>

#include "tests/support/actions_e2e.h"
#include "tools/kubestub/fixtures.h"

namespace actions_e2e {
namespace {

constexpr char kBackupJSON[] =
    R"({"apiVersion":"orvanta.io/v1","kind":"Backup","metadata":{"name":"b","uid":"u-9"},"spec":{}})";
constexpr char kAppPath[] = "/apis/kappctrl.k14s.io/v1alpha1/namespaces/apps/apps/web";

// The log lines of `stderr` at `level` whose message starts with `prefix`.
std::vector<std::string> Lines(const std::string& stderrText, std::string_view level,
                               std::string_view prefix) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < stderrText.size()) {
    size_t nl = stderrText.find('\n', pos);
    if (nl == std::string::npos) nl = stderrText.size();
    auto v = platform::json::Parse(std::string_view(stderrText).substr(pos, nl - pos));
    pos = nl + 1;
    if (!v || !v->is_object()) continue;
    const auto& o = v->get_object();
    auto* l = o.if_contains("level");
    auto* m = o.if_contains("@message");
    if (!l || !m || !l->is_string() || !m->is_string() || l->get_string() != level) continue;
    std::string msg(m->get_string());
    if (msg.starts_with(prefix)) out.push_back(msg);
  }
  return out;
}

TEST(DebugLogTest, RetriesIndexBuildsAndWarningsOncePerEvent) {
  struct Case {
    std::string level;
    size_t debugLines;  // of each kind
  };
  for (const Case& c : std::vector<Case>{{"debug", 1}, {"", 0}}) {
    SCOPED_TRACE("ORVANTA_CARVEL_LOG_LEVEL=\"" + c.level + "\"");
    auto cluster = Cluster::Start(
        {{"ORVANTA_CARVEL_LOG_LEVEL", c.level}, {"ORVANTA_CARVEL_APP_LIST_TTL", "10m"}});
    ASSERT_NE(cluster, nullptr);
    auto& api = *cluster->api;
    ASSERT_TRUE(api.Add(kubestub::SyntheticApp("apps", "web", "1700000001")));
    ASSERT_TRUE(api.Add(kubestub::SyntheticPackageInstall("apps", "web")));
    ASSERT_TRUE(api.Add(kubestub::SyntheticConfigMap("apps", "web.app", {{"k", "v"}})));
    // The App's first read is throttled once; every read of the App config
    // map carries the same Warning header.
    api.InjectFailure(kubestub::Throttled(kAppPath, 1, 1));
    kubestub::Failure warn;
    warn.PathPrefix = "/api/v1/namespaces/apps/configmaps/web.app";
    warn.Code = 0;
    warn.Headers = {{"Warning", R"(299 - "v1 ConfigMap web.app is watched by an operator")"}};
    api.InjectFailure(warn);

    const std::string pkgi =
        platform::json::Write(kubestub::SyntheticPackageInstall("apps", "web"));
    for (int i = 0; i < 2; ++i) {
      v2::ExecuteResponse resp;
      auto st = cluster->Backup(kPackageInstallAction, pkgi, kBackupJSON, &resp);
      ASSERT_TRUE(st.ok()) << st.error_message();
    }
    // Two namespaces of one backup share one App index.
    for (std::string ns : {"web-a", "web-b"}) {
      v2::ExecuteResponse resp;
      auto st = cluster->Backup(kNamespaceAction,
                                R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":")" +
                                    ns + R"(","labels":{"kapp.k14s.io/app":"1700000001"}}})",
                                kBackupJSON, &resp);
      ASSERT_TRUE(st.ok()) << st.error_message();
    }
    EXPECT_EQ(api.RequestCount(kAppPath), 3u) << "one throttled read, its retry, the second backup";

    auto exit = cluster->plugin->ShutdownAndWait();
    ASSERT_TRUE(exit.has_value() && exit->exited && exit->code == 0);
    ASSERT_TRUE(cluster->plugin->WaitForOutputEnd(std::chrono::seconds(10)));
    const std::string err = cluster->plugin->Stderr();
    cluster->plugin.reset();

    auto retries = Lines(err, "debug", "retrying request after 1s: ");
    ASSERT_EQ(retries.size(), c.debugLines) << err;
    if (!retries.empty()) {
      EXPECT_NE(retries[0].find(kAppPath), std::string::npos) << retries[0];
      EXPECT_NE(retries[0].find("429"), std::string::npos) << retries[0];
    }
    EXPECT_EQ(Lines(err, "debug", "App index for backup u-9: 1 Apps").size(), c.debugLines) << err;
    EXPECT_EQ(
        Lines(err, "warning", "Warning: v1 ConfigMap web.app is watched by an operator").size(), 1u)
        << err;
  }
}

}  // namespace
}  // namespace actions_e2e
