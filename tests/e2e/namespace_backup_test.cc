// The namespace backup action, end to end against the API stand-in.
#include <gtest/gtest.h>

#include "tests/e2e/actions_support.h"

namespace actions_e2e {
namespace {

constexpr char kAppsList[] = "/apis/kappctrl.k14s.io/v1alpha1/apps";

std::string Backup(std::string_view spec) {
  return std::string(R"({"apiVersion":"orvanta.io/v1","kind":"Backup","metadata":{"name":"b"},"spec":)") +
         std::string(spec) + "}";
}

std::string Namespace(const std::string& name, std::string_view labels) {
  return R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":")" + name + R"(","uid":"u-1")" +
         std::string(labels) + R"(},"spec":{"finalizers":["kubernetes"]},"status":{"phase":"Active"}})";
}

// An App in ns whose deployed resources carry kapp.k14s.io/app=<label>.
boost::json::object App(const std::string& ns, const std::string& name, const std::string& label,
                        std::string_view owners = "[]") {
  auto app = Obj(R"({"apiVersion":"kappctrl.k14s.io/v1alpha1","kind":"App","spec":{}})");
  app["metadata"] = {{"name", name}, {"namespace", ns}, {"ownerReferences", boost::json::parse(owners)}};
  app["status"] = Obj(R"({"deploy":{"stdout":"ok","kapp":{"associatedResources":{}}}})");
  app["status"].as_object()["deploy"].as_object()["kapp"].as_object()["associatedResources"].as_object()["label"] =
      "kapp.k14s.io/app=" + label;
  return app;
}

boost::json::object PackageInstall(const std::string& ns, const std::string& name) {
  return {{"apiVersion", "packaging.carvel.dev/v1alpha1"}, {"kind", "PackageInstall"},
          {"metadata", {{"name", name}, {"namespace", ns}}}, {"spec", {{"serviceAccountName", "sa"}}}};
}

class NamespaceBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster = Cluster::Start();
    ASSERT_NE(cluster, nullptr);
  }
  std::unique_ptr<Cluster> cluster;
};

TEST_F(NamespaceBackupTest, FindsThePackageInstallOfTheLabelledNamespace) {
  struct Case {
    std::string name;
    std::vector<boost::json::object> apps;
    std::vector<boost::json::object> pkgis;
    std::string want;
  };
  const std::string pkgiOwner =
      R"([{"apiVersion":"packaging.carvel.dev/v1alpha1","kind":"PackageInstall","name":"owner","uid":"x"}])";
  std::vector<Case> cases = {
      {"owner reference names the PackageInstall", {App("apps", "a", "42", pkgiOwner)},
       {PackageInstall("apps", "owner")}, "packageinstalls.packaging.carvel.dev apps/owner"},
      {"no owner reference: named like the App", {App("apps", "a", "42")}, {PackageInstall("apps", "a")},
       "packageinstalls.packaging.carvel.dev apps/a"},
      {"owner kind compared case-sensitively", {App("apps", "a", "42", R"([{"kind":"packageinstall","name":"owner"}])")},
       {PackageInstall("apps", "a"), PackageInstall("apps", "owner")}, "packageinstalls.packaging.carvel.dev apps/a"},
      {"only the first owner reference counts",
       {App("apps", "a", "42", R"([{"kind":"Deployment","name":"d"},{"kind":"PackageInstall","name":"owner"}])")},
       {PackageInstall("apps", "a"), PackageInstall("apps", "owner")}, "packageinstalls.packaging.carvel.dev apps/a"},
      {"first App in list order wins; Apps without deploy.kapp are passed over",
       {Obj(R"({"apiVersion":"kappctrl.k14s.io/v1alpha1","kind":"App","metadata":{"name":"a0","namespace":"a"},"status":{"deploy":{}}})"),
        App("b", "first", "42"), App("c", "second", "42"), App("d", "other", "7")},
       {PackageInstall("b", "first"), PackageInstall("c", "second")}, "packageinstalls.packaging.carvel.dev b/first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = Cluster::Start();
    ASSERT_NE(cl, nullptr);
    for (const auto& a : c.apps) ASSERT_TRUE(cl->api->Add(a));
    for (const auto& p : c.pkgis) ASSERT_TRUE(cl->api->Add(p));
    v2::ExecuteResponse resp;
    auto st = cl->Backup(kNamespaceAction, Namespace("team-a", R"(,"labels":{"kapp.k14s.io/app":"42"})"),
                         Backup("{}"), &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(Ids(resp.additionalitems()), std::vector<std::string>{c.want});
    auto item = Obj(resp.item());
    EXPECT_EQ(platform::json::Write(item["metadata"].at("annotations")),
              R"({"backup.orvanta.io/must-include-additional-items":"true"})");
    EXPECT_TRUE(resp.operationid().empty());
    EXPECT_EQ(resp.postoperationitems_size(), 0);
  }
}

TEST_F(NamespaceBackupTest, ReturnedNamespaceIsReencoded) {
  ASSERT_TRUE(cluster->api->Add(App("apps", "a", "42")));
  ASSERT_TRUE(cluster->api->Add(PackageInstall("apps", "a")));
  std::string ns = R"({"apiVersion":"v1","kind":"Namespace","extra":1,"metadata":{"name":"team-a",)"
                   R"("labels":{"kapp.k14s.io/app":"42"},"annotations":{"keep":"<me>"},)"
                   R"("creationTimestamp":"2026-11-02T10:00:00.5+02:00"},"spec":{}})";
  v2::ExecuteResponse resp;
  auto st = cluster->Backup(kNamespaceAction, ns, Backup("{}"), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.item(),
            R"({"apiVersion":"v1","kind":"Namespace","metadata":{"annotations":{"backup.orvanta.io/must-include-additional-items":"true","keep":"\u003cme\u003e"},)"
            R"("creationTimestamp":"2026-11-02T08:00:00Z","labels":{"kapp.k14s.io/app":"42"},"name":"team-a"},"spec":{},"status":{}})");
}

TEST_F(NamespaceBackupTest, NamespacesThatPassThrough) {
  struct Case {
    std::string name, ns, backupSpec;
    std::string logged;
  };
  std::vector<Case> cases = {
      {"excluded by pattern", Namespace("kube-system", R"(,"labels":{"kapp.k14s.io/app":"42"})"),
       R"({"excludedNamespaces":["kube-*"]})",
       "The namespace is excluded by the backup's namespace filter. Skip namespace kube-system."},
      {"not included", Namespace("other", R"(,"labels":{"kapp.k14s.io/app":"42"})"),
       R"({"includedNamespaces":["team-*","b?"]})",
       "The namespace is excluded by the backup's namespace filter. Skip namespace other."},
      {"exclusion wins over inclusion", Namespace("team-a", R"(,"labels":{"kapp.k14s.io/app":"42"})"),
       R"({"includedNamespaces":["*"],"excludedNamespaces":["team-a"]})",
       "The namespace is excluded by the backup's namespace filter. Skip namespace team-a."},
      {"no labels", Namespace("team-a", ""), "{}", ""},
      {"labels without the kapp key", Namespace("team-a", R"(,"labels":{"app":"x"})"), "{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cluster->api->ClearRequests();
    size_t from = cluster->plugin->Stderr().size();
    v2::ExecuteResponse resp;
    auto st = cluster->Backup(kNamespaceAction, c.ns, Backup(c.backupSpec), &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.additionalitems_size(), 0);
    EXPECT_EQ(platform::json::Write(Obj(resp.item())), platform::json::Write(Obj(c.ns))) << "item unchanged";
    EXPECT_EQ(cluster->api->RequestCount(kAppsList), 0u) << "no App is listed";
    WaitLogLines(*cluster->plugin, from, "Done executing Namespace BackupItemAction");
    if (!c.logged.empty()) EXPECT_EQ(LogLines(*cluster->plugin, from, c.logged).size(), 1u);
  }
}

TEST_F(NamespaceBackupTest, BrokenPatternEndsTheSearch) {
  // "[" sorts before "kube-*", does not compile, and so nothing is excluded.
  ASSERT_TRUE(cluster->api->Add(App("kube-system", "a", "42")));
  ASSERT_TRUE(cluster->api->Add(PackageInstall("kube-system", "a")));
  v2::ExecuteResponse resp;
  auto st = cluster->Backup(kNamespaceAction, Namespace("kube-system", R"(,"labels":{"kapp.k14s.io/app":"42"})"),
                            Backup(R"({"excludedNamespaces":["[","kube-*"]})"), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.additionalitems_size(), 1);
}

TEST_F(NamespaceBackupTest, FailuresFailTheItem) {
  struct Case {
    std::string name;
    std::string label;
    bool listFails;
    bool pkgiPresent;
    std::string message;
  };
  std::vector<Case> cases = {
      {"no App carries the label", "43", false, true,
       "error getting associated App for Namespace team-a: No associated App found with label kapp.k14s.io/app=43"},
      {"empty label value", "", false, true,
       "error getting associated App for Namespace team-a: No associated App found with label kapp.k14s.io/app="},
      {"listing Apps fails", "42", true, true,
       "error getting associated App for Namespace team-a: unable to list Apps in cluster-scope: "
       "Internal error occurred: injected failure"},
      {"PackageInstall missing", "42", false, false,
       R"(error getting associated PackageInstall for App apps/a: packageinstalls.packaging.carvel.dev "a" not found)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = Cluster::Start();
    ASSERT_NE(cl, nullptr);
    ASSERT_TRUE(cl->api->Add(App("apps", "a", "42")));
    if (c.pkgiPresent) ASSERT_TRUE(cl->api->Add(PackageInstall("apps", "a")));
    if (c.listFails) cl->api->InjectFailure(kubestub::Failure{.PathPrefix = kAppsList});
    v2::ExecuteResponse resp;
    auto st = cl->Backup(kNamespaceAction,
                         Namespace("team-a", R"(,"labels":{"kapp.k14s.io/app":")" + c.label + R"("})"),
                         Backup("{}"), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_FALSE(st.error_details().empty());
    auto done = WaitLogLines(*cl->plugin, 0, "Done executing Namespace BackupItemAction");
    EXPECT_EQ(done.size(), 1u);
  }
}

TEST_F(NamespaceBackupTest, MalformedAppInTheListFailsTheScan) {
  ASSERT_TRUE(cluster->api->Add(App("apps", "a", "42")));
  ASSERT_TRUE(cluster->api->Add(PackageInstall("apps", "a")));
  auto bad = App("zz", "bad", "9");
  bad["spec"] = "not an object";
  ASSERT_TRUE(cluster->api->Add(bad));
  v2::ExecuteResponse resp;
  auto st = cluster->Backup(kNamespaceAction, Namespace("team-a", R"(,"labels":{"kapp.k14s.io/app":"42"})"),
                            Backup("{}"), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_TRUE(st.error_message().starts_with(
      "error getting associated App for Namespace team-a: unable to list Apps in cluster-scope: "))
      << st.error_message();
}

}  // namespace
}  // namespace actions_e2e
