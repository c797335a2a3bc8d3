// The package-install backup action, end to end: the real binary, started as
// Orvanta starts it, reading Apps and config maps from the API stand-in.
#include <gtest/gtest.h>

#include "tests/support/actions_e2e.h"

namespace actions_e2e {
namespace {

// Feeds hand-built PackageInstall JSON to the backup action and checks its reply: the additional
// items in order, the re-encoded item, the log lines and the errors. Everything hangs on one pair
// of names: PackageInstall p in ns leads to App ns/p, and that App to config map ns/p.app. So a
// test adds those two objects first, calls Backup, then reads the response or the plugin's stderr.
// Loops that run several cases share one cluster, so they must reset requests, objects or the log
// offset between rounds.
constexpr char kBackup[] =
    R"({"apiVersion":"orvanta.io/v1","kind":"Backup","metadata":{"name":"b"},"spec":{}})";

boost::json::object App(const std::string& ns, const std::string& name, std::string_view spec) {
  auto app = Obj(R"({"apiVersion":"kappctrl.k14s.io/v1alpha1","kind":"App","metadata":{}})");
  // Boost.JSON turns a braced list into an object when each element is a pair that starts with a
  // string, so this replaces the empty metadata with a three-key object.
  app["metadata"] = {
      {"name", name}, {"namespace", ns}, {"creationTimestamp", "2026-11-02T09:14:07Z"}};
  app["spec"] = Obj(spec);
  return app;
}

// The double braces around the data pair matter: a list holding one pair becomes {"k":"v"}, while
// single braces would give the array ["k","v"].
boost::json::object ConfigMap(const std::string& ns, const std::string& name) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"data", {{"k", "v"}}}};
}

// Splices raw text without parsing it. metadataExtra lands right after "namespace":"ns", so it
// must be empty or start with a comma, as in ,"annotations":{...}; spec must be one complete JSON
// value.
std::string PackageInstall(std::string_view metadataExtra, std::string_view spec) {
  return std::string(R"({"apiVersion":"packaging.carvel.dev/v1alpha1","kind":"PackageInstall",)") +
         R"("metadata":{"name":"p","namespace":"ns")" + std::string(metadataExtra) + "}," +
         R"("spec":)" + std::string(spec) + "}";
}

using PackageInstallBackupTest = ClusterTest;

struct Scenario {
  std::string name;
  std::string appSpec;
  std::string pkgiMetadataExtra;
  std::string pkgiSpec;
  // Expected items in reply order, written as resource.group namespace/name; core resources have
  // no group, as in "secrets ns/v".
  std::vector<std::string> want;
};

// The order under test is the App, the service account, secrets from the PackageInstall's own
// values, fetch secrets, template secrets, template config maps, and last the App's config map.
// Template secrets from all entries precede the config maps: with x and y in the first ytt entry
// and v in the second, the reply has x, v, then y. An empty secretRef still adds an item with an
// empty name, "secrets ns/".
TEST_F(PackageInstallBackupTest, AdditionalItemsInOrder) {
  const std::string fullApp = R"({
      "fetch":[{"imgpkgBundle":{"image":"r/b","secretRef":{"name":"f"}}}],
      "template":[{"ytt":{"valuesFrom":[{"secretRef":{"name":"s"}},{"configMapRef":{"name":"c"}}]}}]})";
  std::vector<Scenario> scenarios = {
      {"worked example",
       fullApp,
       "",
       R"({"serviceAccountName":"sa","values":[{"secretRef":{"name":"v"}}]})",
       {"apps.kappctrl.k14s.io ns/p", "serviceaccounts ns/sa", "secrets ns/v", "secrets ns/f",
        "secrets ns/s", "configmaps ns/c", "configmaps ns/p.app"}},
      {"service account from the annotation",
       R"({})",
       R"(,"annotations":{"packaging.carvel.dev/package-ServiceAccount":"sa2"})",
       R"({})",
       {"apps.kappctrl.k14s.io ns/p", "serviceaccounts ns/sa2", "configmaps ns/p.app"}},
      {"spec field wins over the annotation",
       R"({})",
       R"(,"annotations":{"packaging.carvel.dev/package-ServiceAccount":"sa2"})",
       R"({"serviceAccountName":"sa"})",
       {"apps.kappctrl.k14s.io ns/p", "serviceaccounts ns/sa", "configmaps ns/p.app"}},
      {"no service account; values without secretRef add nothing",
       R"({})",
       "",
       R"({"values":[{},{"secretRef":{"name":"v1","key":"k"}},{"secretRef":{}}]})",
       {"apps.kappctrl.k14s.io ns/p", "secrets ns/v1", "secrets ns/", "configmaps ns/p.app"}},
      {"unsupported fetch and template entries add nothing",
       R"({"fetch":[{"git":{"url":"u"}},{"imgpkgBundle":{"image":"i"}},{"helmChart":{"name":"h"}}],
           "template":[{"kbld":{}},{"ytt":{}}]})",
       "",
       R"({})",
       {"apps.kappctrl.k14s.io ns/p", "configmaps ns/p.app"}},
      {"a value source with both references; duplicates kept",
       R"({"template":[{"ytt":{"valuesFrom":[{"secretRef":{"name":"x"},"configMapRef":{"name":"y"}}]}},
                      {"ytt":{"valuesFrom":[{"secretRef":{"name":"v"}}]}}]})",
       "",
       R"({"values":[{"secretRef":{"name":"v"}}]})",
       {"apps.kappctrl.k14s.io ns/p", "secrets ns/v", "secrets ns/x", "secrets ns/v",
        "configmaps ns/y", "configmaps ns/p.app"}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // From the second scenario on, ns/p is left over from the round before, so Add has to accept
    // the same name again and the new spec has to take effect.
    ASSERT_TRUE(cluster->api->Add(App("ns", "p", s.appSpec)));
    ASSERT_TRUE(cluster->api->Add(ConfigMap("ns", "p.app")));
    // Drops the reads of earlier scenarios; otherwise the counts of 1 below would grow with each
    // round.
    cluster->api->ClearRequests();
    v2::ExecuteResponse resp;
    auto st = cluster->Backup(kPackageInstallAction,
                              PackageInstall(s.pkgiMetadataExtra, s.pkgiSpec), kBackup, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // Compares whole vectors, so order and duplicates count. The test adds none of the referenced
    // secrets or service accounts, so the action must list them without needing the objects.
    EXPECT_EQ(Ids(resp.additionalitems()), s.want);
    EXPECT_TRUE(resp.operationid().empty());
    EXPECT_EQ(resp.postoperationitems_size(), 0);
    // Exactly two reads: the App and the App config map.
    EXPECT_EQ(cluster->api->RequestCount("/apis/kappctrl.k14s.io/v1alpha1/namespaces/ns/apps/p"),
              1u);
    EXPECT_EQ(cluster->api->RequestCount("/api/v1/namespaces/ns/configmaps/p.app"), 1u);
  }
}

// The item passes through a typed shape on its way back: the existing "no" annotation is
// overwritten with "true", other annotations stay, and the unknown field notInShape is dropped.
TEST_F(PackageInstallBackupTest, ReturnedItemIsAnnotatedAndReencoded) {
  ASSERT_TRUE(cluster->api->Add(App("ns", "p", "{}")));
  ASSERT_TRUE(cluster->api->Add(ConfigMap("ns", "p.app")));
  std::string item = PackageInstall(
      R"(,"annotations":{"keep":"me","backup.orvanta.io/must-include-additional-items":"no"})",
      R"({"syncPeriod":"10m","notInShape":true,"packageRef":{"refName":"x.y"}})");
  v2::ExecuteResponse resp;
  auto st = cluster->Backup(kPackageInstallAction, item, kBackup, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  auto got = Obj(resp.item());
  EXPECT_EQ(platform::json::Write(got["metadata"].at("annotations")),
            R"({"backup.orvanta.io/must-include-additional-items":"true","keep":"me"})");
  // "10m" comes back as "10m0s", the form in which Go prints a ten-minute duration.
  EXPECT_EQ(platform::json::Write(got["spec"]),
            R"({"packageRef":{"refName":"x.y"},"syncPeriod":"10m0s"})");
  // The input has no status, yet the reply carries one with zero values, and conditions is null
  // rather than an empty array.
  EXPECT_EQ(platform::json::Write(got["status"]),
            R"({"conditions":null,"friendlyDescription":"","observedGeneration":0})");
  // The reply is the canonical encoding: compact, keys sorted.
  EXPECT_EQ(resp.item(), platform::json::Write(got));
}

TEST_F(PackageInstallBackupTest, LogsWhatItFindsAndWhatItCannotUse) {
  ASSERT_TRUE(
      cluster->api->Add(App("ns", "p", R"({"fetch":[{"git":{}}],"template":[{"kbld":{}}]})")));
  ASSERT_TRUE(cluster->api->Add(ConfigMap("ns", "p.app")));
  // Taken before the call, so that the searches below see only what this backup logs.
  size_t from = cluster->plugin->Stderr().size();
  v2::ExecuteResponse resp;
  auto st = cluster->Backup(
      kPackageInstallAction,
      PackageInstall(R"(,"annotations":{"packaging.carvel.dev/package-ServiceAccount":"sa2"})",
                     "{}"),
      kBackup, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Log output can arrive after the gRPC reply, so wait for the closing message; the LogLines
  // checks that follow rely on the earlier lines being in by then.
  auto done =
      WaitLogLines(*cluster->plugin, from, "Done executing PackageInstall BackupItemAction");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("BIA").as_string(), kPackageInstallAction);
  EXPECT_EQ(done[0].at("@level").as_string(), "info");
  EXPECT_EQ(LogLines(*cluster->plugin, from, "Executing PackageInstall BackupItemAction").size(),
            1u);
  EXPECT_EQ(LogLines(*cluster->plugin, from,
                     "Using service account \"sa2\" from PackageInstall annotation")
                .size(),
            1u);
  EXPECT_EQ(LogLines(*cluster->plugin, from,
                     "Unsupported fetch type in fetch for App ns/p. Only ImgpkgBundle with "
                     "secretRef is supported now.")
                .size(),
            1u);
  // One kbld entry gives two lines, while the one git entry above gives one. This fits template
  // secrets and config maps being gathered in separate passes.
  EXPECT_EQ(LogLines(*cluster->plugin, from,
                     "Unsupported template type for App ns/p. Only ytt is supported now.")
                .size(),
            2u);
  EXPECT_EQ(
      LogLines(*cluster->plugin, from, "Found associated App ns/p for PackageInstall ns/p").size(),
      1u);
  EXPECT_EQ(LogLines(*cluster->plugin, from, "Found associated App ConfigMap ns/p.app").size(), 1u);
}

TEST_F(PackageInstallBackupTest, MissingObjectsFailTheItem) {
  struct Case {
    std::string name;
    // Which of the two objects to add for the case; the other stays missing.
    bool app, cm;
    std::string message;
    std::string logged;
  };
  std::vector<Case> cases = {
      {"missing App", false, true,
       R"(unable to get associated App ID: apps.kappctrl.k14s.io "p" not found)",
       R"(No associated App found for PackageInstall ns/p: apps.kappctrl.k14s.io "p" not found)"},
      {"missing App config map", true, false,
       R"(error getting associated App ConfigMap for App ns/p: configmaps "p.app" not found)",
       "No associated ConfigMap found for App ns/p.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears both objects first, since the config map added for the first case would otherwise
    // still be there in the second, which needs it absent. Removal results are ignored because
    // there may be nothing to remove.
    cluster->api->Remove("kappctrl.k14s.io/v1alpha1", "App", "ns", "p");
    cluster->api->Remove("v1", "ConfigMap", "ns", "p.app");
    if (c.app) ASSERT_TRUE(cluster->api->Add(App("ns", "p", "{}")));
    if (c.cm) ASSERT_TRUE(cluster->api->Add(ConfigMap("ns", "p.app")));
    size_t from = cluster->plugin->Stderr().size();
    v2::ExecuteResponse resp;
    auto st = cluster->Backup(kPackageInstallAction,
                              PackageInstall("", R"({"serviceAccountName":"sa"})"), kBackup, &resp);
    // UNKNOWN is the gRPC code for an error that has no more specific status.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_FALSE(st.error_details().empty()) << "a wrapped error carries its stack";
    auto lines = WaitLogLines(*cluster->plugin, from, c.logged);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("@level").as_string(), "error");
    // The closing message is expected on failure too, so it doesn't signal success.
    EXPECT_EQ(WaitLogLines(*cluster->plugin, from, "Done executing PackageInstall BackupItemAction")
                  .size(),
              1u);
  }
}

// The label value is the number 1, but Kubernetes labels map strings to strings, so conversion
// fails even though kind and apiVersion are right.
TEST_F(PackageInstallBackupTest, ItemThatIsNotAPackageInstallFails) {
  v2::ExecuteResponse resp;
  auto st = cluster->Backup(
      kPackageInstallAction,
      R"({"apiVersion":"packaging.carvel.dev/v1alpha1","kind":"PackageInstall","metadata":{"name":"p","namespace":"ns","labels":{"a":1}}})",
      kBackup, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  // Only the prefix is compared; the rest is the decoder's own text, shown if the check fails.
  EXPECT_TRUE(
      st.error_message().starts_with("unable to convert unstructured item to packageinstall: "))
      << st.error_message();
  // Conversion has to fail before the App is looked up.
  EXPECT_EQ(cluster->api->RequestCount("/apis/kappctrl.k14s.io"), 0u);
}

}  // namespace
}  // namespace actions_e2e
