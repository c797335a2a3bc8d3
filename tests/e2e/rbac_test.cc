// The plugin's ClusterRole in deploy/, end to end: the real binary runs both
// backup actions against an API stand-in that enforces exactly that role and
// its example binding. Every request must be allowed (a new read the role
// does not list fails here), and without any one permission of the role a
// backup fails with the API server's 403 (the role lists nothing it does not
// need).
#include "tests/support/rbac.h"

#include <gtest/gtest.h>

#include "tests/support/actions_e2e.h"
#include "tools/kubestub/fixtures.h"

namespace actions_e2e {
namespace {

constexpr char kRole[] = "orvanta-plugin-carvel-clusterrole.yaml";
constexpr char kBinding[] = "orvanta-plugin-carvel-clusterrolebinding.yaml";
// The subject of the example binding: Orvanta's service account.
constexpr char kUser[] = "system:serviceaccount:orvanta:orvanta";
constexpr char kBackupJSON[] =
    R"({"apiVersion":"orvanta.io/v1","kind":"Backup","metadata":{"name":"b","uid":"u-1"},"spec":{}})";

class PluginRoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster = Cluster::Start();
    ASSERT_NE(cluster, nullptr);
    auto& api = *cluster->api;
    api.AddToken("e2e-token", kUser);
    ASSERT_TRUE(api.Add(kubestub::SyntheticApp("apps", "web", "1700000001")));
    ASSERT_TRUE(api.Add(kubestub::SyntheticPackageInstall("apps", "web")));
    ASSERT_TRUE(api.Add(kubestub::SyntheticConfigMap("apps", "web.app", {{"k", "v"}})));
  }

  // Both backup actions: a labelled namespace, then the PackageInstall it
  // brings. The errors' texts, or "" for each that succeeded.
  std::vector<std::string> BackUpBoth() {
    std::vector<std::string> errs;
    v2::ExecuteResponse ns;
    auto st = cluster->Backup(
        kNamespaceAction,
        R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"web-ns","labels":{"kapp.k14s.io/app":"1700000001"}}})",
        kBackupJSON, &ns);
    errs.push_back(st.ok() ? "" : st.error_message());
    if (st.ok()) {
      EXPECT_EQ(Ids(ns.additionalitems()),
                std::vector<std::string>{"packageinstalls.packaging.carvel.dev apps/web"});
    }
    v2::ExecuteResponse pkgi;
    st = cluster->Backup(kPackageInstallAction,
                         platform::json::Write(kubestub::SyntheticPackageInstall("apps", "web")),
                         kBackupJSON, &pkgi);
    errs.push_back(st.ok() ? "" : st.error_message());
    // The App, its service account, three secrets, two config maps.
    if (st.ok()) EXPECT_EQ(pkgi.additionalitems_size(), 7);
    return errs;
  }

  std::vector<std::string> Refused() {
    std::vector<std::string> out;
    for (const auto& r : cluster->api->Requests()) {
      if (r.Status == 403) out.push_back(r.Method + " " + r.Path);
    }
    return out;
  }

  std::unique_ptr<Cluster> cluster;
};

TEST_F(PluginRoleTest, TheRoleIsEnough) {
  ASSERT_TRUE(
      cluster->api->EnforceRoles({rbactest::DeployFile(kRole), rbactest::DeployFile(kBinding)}));
  EXPECT_EQ(BackUpBoth(), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(Refused(), std::vector<std::string>{}) << "requests the role does not allow";
  EXPECT_GT(cluster->api->RequestCount("/apis/kappctrl.k14s.io/v1alpha1/apps"), 0u);
}

TEST_F(PluginRoleTest, EveryPermissionIsNeeded) {
  const auto perms = rbactest::Permissions(rbactest::DeployFile(kRole));
  ASSERT_EQ(perms.size(), 4u);
  rbactest::RoleDir dir;
  for (const auto& p : perms) {
    SCOPED_TRACE("without " + p.String());
    ASSERT_TRUE(cluster->api->EnforceRoles(
        {rbactest::WriteWithout(rbactest::DeployFile(kRole), p, dir.path()),
         rbactest::DeployFile(kBinding)}));
    cluster->api->ClearRequests();
    const auto errs = BackUpBoth();
    const std::string refusal =
        "is forbidden: User \"" + std::string(kUser) + "\" " + rbactest::RefusalText(p);
    EXPECT_TRUE(errs[0].find(refusal) != std::string::npos ||
                errs[1].find(refusal) != std::string::npos)
        << "namespace: " << errs[0] << "\npackageinstall: " << errs[1];
    EXPECT_FALSE(Refused().empty());
  }
}

// A role the binding does not name grants nothing: the first read is refused
// with the API server's whole text, which the backup's error carries.
TEST_F(PluginRoleTest, WithoutTheBindingEveryReadIsRefused) {
  ASSERT_TRUE(cluster->api->EnforceRoles({rbactest::DeployFile(kRole)}));
  const auto errs = BackUpBoth();
  EXPECT_EQ(errs[1],
            "unable to get associated App ID: apps.kappctrl.k14s.io \"web\" is forbidden: User "
            "\"system:serviceaccount:orvanta:orvanta\" cannot get resource \"apps\" in API group "
            "\"kappctrl.k14s.io\" in the namespace \"apps\"");
  EXPECT_NE(errs[0].find("apps.kappctrl.k14s.io is forbidden: User "
                         "\"system:serviceaccount:orvanta:orvanta\" cannot list resource \"apps\" "
                         "in API group \"kappctrl.k14s.io\" at the cluster scope"),
            std::string::npos)
      << errs[0];
}

}  // namespace
}  // namespace actions_e2e
