// The three restore actions and the plugin list, end to end.
#include <gtest/gtest.h>

#include <future>

#include "tests/support/actions_e2e.h"

namespace actions_e2e {
namespace {

using RestoreActionsTest = ClusterTest;

// The names are gathered into one vector and compared whole, so a missing, extra or reordered
// plugin fails the test.
TEST_F(RestoreActionsTest, ListsTheFivePluginsInOrder) {
  generated::Empty req;
  generated::ListPluginsResponse resp;
  auto st = cluster->lister->ListPlugins(Ctx().get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  std::vector<std::string> got;
  for (const auto& p : resp.plugins()) {
    got.push_back(p.kind() + " " + p.name());
    EXPECT_EQ(p.command(), testsupport::EnvPath("ORVANTA_PLUGIN_BINARY"));
  }
  // This also covers an empty reply, for which the loop above would have checked nothing.
  EXPECT_EQ(got, FivePluginsInOrder());
}

// One stub serves several actions, and the plugin name set in the request picks which one answers.
// Restore actions are asked through the generated API and backup actions through v2, hence the two
// loops.
TEST_F(RestoreActionsTest, Selectors) {
  struct Case {
    std::string plugin;
    std::vector<std::string> resources;
    std::string selector;
  };
  // The resource lists are compared as vectors, so their order here is part of what is checked.
  std::vector<Case> cases = {
      {kPackageRestore,
       {"packages.data.packaging.carvel.dev", "packagemetadatas.data.packaging.carvel.dev"},
       ""},
      {kCertManagerRestore,
       {"challenges.acme.cert-manager.io", "orders.acme.cert-manager.io",
        "certificaterequests.cert-manager.io"},
       ""},
      {kVolumeSnapshotRestore, {"volumesnapshots.snapshot.storage.k8s.io"}, "kapp.k14s.io/app"},
  };
  for (const auto& c : cases) {
    generated::RestoreItemActionAppliesToRequest req;
    req.set_plugin(c.plugin);
    generated::RestoreItemActionAppliesToResponse resp;
    auto st = cluster->restore->AppliesTo(Ctx().get(), req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // Reading an unset protobuf submessage gives a default one, so without this check a missing
    // selector would look the same as one with an empty label selector.
    ASSERT_TRUE(resp.has_resourceselector());
    const auto& s = resp.resourceselector();
    EXPECT_EQ(std::vector<std::string>(s.includedresources().begin(), s.includedresources().end()),
              c.resources);
    EXPECT_EQ(s.selector(), c.selector);
    // Sizes are not negative, so a sum of 0 means each of the three lists is empty.
    EXPECT_EQ(
        s.includednamespaces_size() + s.excludednamespaces_size() + s.excludedresources_size(), 0);
  }
  for (auto [plugin, resource, selector] :
       {std::tuple{kNamespaceAction, "namespaces", "kapp.k14s.io/app"},
        std::tuple{kPackageInstallAction, "packageinstalls.packaging.carvel.dev", ""}}) {
    v2::BackupItemActionAppliesToRequest req;
    req.set_plugin(plugin);
    v2::BackupItemActionAppliesToResponse resp;
    auto st = cluster->backup->AppliesTo(Ctx().get(), req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // Must stop the test on failure, because element 0 is read next.
    ASSERT_EQ(resp.resourceselector().includedresources_size(), 1);
    EXPECT_EQ(resp.resourceselector().includedresources(0), resource);
    EXPECT_EQ(resp.resourceselector().selector(), selector);
  }
}

// The action does not look at the kind it is handed: a ConfigMap given to the Package action is
// skipped too. Narrowing by kind is left to the selector the action reports through AppliesTo.
TEST_F(RestoreActionsTest, SkipActionsSkipWhateverTheyAreGiven) {
  struct Case {
    std::string plugin, item, logged;
  };
  // The logged text is kind, a dot and the API group, then namespace/name. The cases cover its
  // edges: the core group adds no dot ("ConfigMap core"), an empty or absent namespace drops the
  // slash ("c"), and a missing name leaves it trailing ("ns/"). The Challenge item has odd spacing
  // and puts kind before apiVersion, so parsing and rewriting it would show up in the byte
  // comparison.
  std::vector<Case> cases = {
      {kPackageRestore,
       R"({"apiVersion":"data.packaging.carvel.dev/v1alpha1","kind":"Package","metadata":{"name":"pkg.1.0.0","namespace":"ns"}})",
       "skip restoring Package.data.packaging.carvel.dev ns/pkg.1.0.0"},
      {kCertManagerRestore,
       R"({ "kind":"Challenge", "apiVersion":"acme.cert-manager.io/v1", "metadata":{"name":"c","namespace":""} })",
       "skip restoring Challenge.acme.cert-manager.io c"},
      {kPackageRestore, R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"core"}})",
       "skip restoring ConfigMap core"},
      {kCertManagerRestore,
       R"({"apiVersion":"cert-manager.io/v1","kind":"CertificateRequest","metadata":{"namespace":"ns"}})",
       "skip restoring CertificateRequest.cert-manager.io ns/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    // The cases share one plugin process and its stderr keeps growing. Taking its length before
    // the call limits the searches below to this call's lines, so the counts of 1 hold.
    size_t from = cluster->plugin->Stderr().size();
    generated::RestoreItemActionExecuteResponse resp;
    auto st = cluster->Restore(c.plugin, c.item, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(resp.skiprestore());
    EXPECT_EQ(resp.item(), c.item) << "the item goes back byte for byte";
    EXPECT_EQ(resp.additionalitems_size(), 0);
    // Wait for the completion line first; the two LogLines lookups after it do not wait and count
    // on their lines being there by then.
    auto lines = WaitLogLines(*cluster->plugin, from, "plugin execution completed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("RIA").as_string(), c.plugin);
    auto skip = LogLines(*cluster->plugin, from, c.logged);
    ASSERT_EQ(skip.size(), 1u);
    EXPECT_EQ(LogLines(*cluster->plugin, from, "plugin executing").size(), 1u);
  }
}

// The annotation is set to an empty string whether the map is absent, holds other keys or already
// has this key: "old" becomes "" while "a":"b" stays. Unlike the skip message, the log line here
// keeps the slash when there is no namespace ("/s").
TEST_F(RestoreActionsTest, VolumeSnapshotGetsTheDeletionAnnotation) {
  struct Case {
    std::string name, item, wantAnnotations, logged;
  };
  std::vector<Case> cases = {
      {"no annotations",
       R"({"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshot","metadata":{"name":"snap-1","namespace":"ns","labels":{"kapp.k14s.io/app":"1"}},"spec":{"source":{"persistentVolumeClaimName":"pvc"}}})",
       R"({"kapp.k14s.io/owned-for-deletion":""})",
       R"(add annotation "kapp.k14s.io/owned-for-deletion" to the VolumeSnapshot "ns/snap-1")"},
      {"others kept, prior value replaced",
       R"({"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshot","metadata":{"name":"s","namespace":"ns","annotations":{"a":"b","kapp.k14s.io/owned-for-deletion":"old"}},"spec":{"source":{}}})",
       R"({"a":"b","kapp.k14s.io/owned-for-deletion":""})",
       R"(add annotation "kapp.k14s.io/owned-for-deletion" to the VolumeSnapshot "ns/s")"},
      {"no namespace",
       R"({"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshot","metadata":{"name":"s"},"spec":{}})",
       R"({"kapp.k14s.io/owned-for-deletion":""})",
       R"(add annotation "kapp.k14s.io/owned-for-deletion" to the VolumeSnapshot "/s")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t from = cluster->plugin->Stderr().size();
    generated::RestoreItemActionExecuteResponse resp;
    auto st = cluster->Restore(kVolumeSnapshotRestore, c.item, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_FALSE(resp.skiprestore());
    auto got = Obj(resp.item());
    EXPECT_EQ(platform::json::Write(got["metadata"].at("annotations")), c.wantAnnotations);
    // Parsing the reply and writing it again must give the same bytes, so the action's output is
    // already in the form platform::json::Write produces.
    EXPECT_EQ(resp.item(), platform::json::Write(got));
    EXPECT_EQ(WaitLogLines(*cluster->plugin, from, c.logged).size(), 1u);
  }
}

// The item passes through a typed form, not just a JSON edit. Fields outside that form
// (unknownTop, bogus) disappear, and keys come out in alphabetical order. Times become UTC in
// whole seconds: 23:00:05.123456Z turns into 23:00:05Z, and 23:00:06+01:00 into 22:00:06Z. The
// quantity 1024Mi is written as 1Gi, and readyToUse is kept although it is false.
TEST_F(RestoreActionsTest, VolumeSnapshotIsReencodedThroughItsShape) {
  std::string item =
      R"({"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshot","unknownTop":1,)"
      R"("metadata":{"name":"s","namespace":"ns","creationTimestamp":"2026-12-14T23:00:05.123456Z"},)"
      R"("spec":{"source":{"persistentVolumeClaimName":"pvc"},"volumeSnapshotClassName":"csi","bogus":true},)"
      R"("status":{"readyToUse":false,"restoreSize":"1024Mi","creationTime":"2026-12-14T23:00:06+01:00"}})";
  generated::RestoreItemActionExecuteResponse resp;
  auto st = cluster->Restore(kVolumeSnapshotRestore, item, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(
      resp.item(),
      R"({"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshot","metadata":{"annotations":{"kapp.k14s.io/owned-for-deletion":""},)"
      R"("creationTimestamp":"2026-12-14T23:00:05Z","name":"s","namespace":"ns"},"spec":{"source":{"persistentVolumeClaimName":"pvc"},)"
      R"("volumeSnapshotClassName":"csi"},"status":{"creationTime":"2026-12-14T22:00:06Z","readyToUse":false,"restoreSize":"1Gi"}})");
}

// Both items are valid JSON with a wrong type inside: metadata as a string, and a label value as a
// number.
TEST_F(RestoreActionsTest, ItemsThatCannotBeConvertedFail) {
  struct Case {
    std::string plugin, item, prefix;
  };
  std::vector<Case> cases = {
      {kVolumeSnapshotRestore,
       R"({"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshot","metadata":"not an object"})",
       "failed to convert unstructured content into VolumeSnapshot: "},
      {kVolumeSnapshotRestore,
       R"({"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshot","metadata":{"name":"s","labels":{"a":1}}})",
       "failed to convert unstructured content into VolumeSnapshot: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    size_t from = cluster->plugin->Stderr().size();
    generated::RestoreItemActionExecuteResponse resp;
    auto st = cluster->Restore(c.plugin, c.item, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    // Only the prefix is fixed; what follows is the converter's own detail and differs by case.
    EXPECT_TRUE(st.error_message().starts_with(c.prefix)) << st.error_message();
    EXPECT_FALSE(st.error_details().empty());
    // A failed call must still log its completion, once.
    EXPECT_EQ(WaitLogLines(*cluster->plugin, from, "plugin execution completed").size(), 1u);
  }
}

// 64 calls at once across the five actions, all answered correctly.
TEST_F(RestoreActionsTest, ConcurrentCallsAcrossTheFiveActions) {
  // The label value 42 in the App's status is what ties it to the Namespace sent in case 0. The
  // PackageInstall and the ConfigMap share its namespace and are named after it (p and p.app),
  // which is how the lookups below find them.
  auto app = Obj(
      R"({"apiVersion":"kappctrl.k14s.io/v1alpha1","kind":"App","metadata":{"name":"p","namespace":"ns"},
                     "spec":{},"status":{"deploy":{"kapp":{"associatedResources":{"label":"kapp.k14s.io/app=42"}}}}})");
  ASSERT_TRUE(cluster->api->Add(app));
  ASSERT_TRUE(cluster->api->Add(Obj(
      R"({"apiVersion":"packaging.carvel.dev/v1alpha1","kind":"PackageInstall","metadata":{"name":"p","namespace":"ns"},"spec":{}})")));
  ASSERT_TRUE(cluster->api->Add(Obj(
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"p.app","namespace":"ns"}})")));
  const std::string backup = R"({"spec":{}})";
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 64; ++i) {
    // std::launch::async gives each call its own thread; a deferred call would run only at get(),
    // one after another. The index is copied because the loop goes on changing it. The other
    // captures are references, which stay valid because calls is declared last and its futures
    // wait for their threads when destroyed.
    calls.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      // Results and errors both come back as strings, so the checks run on the test's own thread
      // and a failed call shows its message there. An exception, such as at(0) on an empty list,
      // is rethrown by get().
      switch (i % 5) {
        case 0: {
          v2::ExecuteResponse r;
          auto st = cluster->Backup(
              kNamespaceAction,
              R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"n","labels":{"kapp.k14s.io/app":"42"}}})",
              backup, &r);
          return st.ok() ? Ids(r.additionalitems()).at(0) : st.error_message();
        }
        case 1: {
          v2::ExecuteResponse r;
          auto st = cluster->Backup(
              kPackageInstallAction,
              R"({"apiVersion":"packaging.carvel.dev/v1alpha1","kind":"PackageInstall","metadata":{"name":"p","namespace":"ns"},"spec":{}})",
              backup, &r);
          return st.ok() ? std::to_string(r.additionalitems_size()) : st.error_message();
        }
        default: {
          // Remainders 2, 3 and 4 map to indexes 0, 1 and 2. All three actions get the same
          // VolumeSnapshot, which the first two skip whatever its kind.
          const char* plugins[] = {kPackageRestore, kCertManagerRestore, kVolumeSnapshotRestore};
          generated::RestoreItemActionExecuteResponse r;
          auto st = cluster->Restore(
              plugins[i % 5 - 2],
              R"({"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshot","metadata":{"name":"s"}})",
              &r);
          return st.ok() ? (r.skiprestore() ? "skip" : "annotated") : st.error_message();
        }
      }
    }));
  }
  // Futures are read in the order they were started, so i % 5 again tells which action answered,
  // whatever order the calls finished in.
  for (int i = 0; i < 64; ++i) {
    std::string got = calls[i].get();
    switch (i % 5) {
      case 0:
        EXPECT_EQ(got, "packageinstalls.packaging.carvel.dev ns/p");
        break;
      case 1:
        // The App and the p.app ConfigMap: the empty spec names no service account, secrets or
        // other objects to add.
        EXPECT_EQ(got, "2");
        break;
      case 4:
        EXPECT_EQ(got, "annotated");
        break;
      default:
        EXPECT_EQ(got, "skip");
        break;
    }
  }
}

}  // namespace
}  // namespace actions_e2e
