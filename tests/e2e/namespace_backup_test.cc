// The namespace backup action, end to end against the API stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "tests/support/actions_e2e.h"
#include "tools/kubestub/proxy.h"

namespace actions_e2e {
namespace {

constexpr char kAppsList[] = "/apis/kappctrl.k14s.io/v1alpha1/apps";

// The spec is pasted in as raw JSON, so it must be a complete object. This backup has a name but
// no uid.
std::string Backup(std::string_view spec) {
  return std::string(
             R"({"apiVersion":"orvanta.io/v1","kind":"Backup","metadata":{"name":"b"},"spec":)") +
         std::string(spec) + "}";
}

// labels is a raw fragment placed inside metadata after the uid, so it must bring its own leading
// comma, as in ,"labels":{"app":"x"}. An empty string gives a namespace with no labels key at all.
std::string Namespace(const std::string& name, std::string_view labels) {
  return R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":")" + name +
         R"(","uid":"u-1")" + std::string(labels) +
         R"(},"spec":{"finalizers":["kubernetes"]},"status":{"phase":"Active"}})";
}

// An App in ns whose deployed resources carry kapp.k14s.io/app=<label>.
boost::json::object App(const std::string& ns, const std::string& name, const std::string& label,
                        std::string_view owners = "[]") {
  auto app = Obj(R"({"apiVersion":"kappctrl.k14s.io/v1alpha1","kind":"App","spec":{}})");
  app["metadata"] = {
      {"name", name}, {"namespace", ns}, {"ownerReferences", boost::json::parse(owners)}};
  app["status"] = Obj(R"({"deploy":{"stdout":"ok","kapp":{"associatedResources":{}}}})");
  // The label is stored as one "key=value" string deep in the status: label "42" becomes
  // "kapp.k14s.io/app=42". An App without this path cannot match a namespace.
  app["status"]
      .as_object()["deploy"]
      .as_object()["kapp"]
      .as_object()["associatedResources"]
      .as_object()["label"] = "kapp.k14s.io/app=" + label;
  return app;
}

// Only the namespace and name matter to the lookup; the spec is the least that makes the object
// plausible.
boost::json::object PackageInstall(const std::string& ns, const std::string& name) {
  return {{"apiVersion", "packaging.carvel.dev/v1alpha1"},
          {"kind", "PackageInstall"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"spec", {{"serviceAccountName", "sa"}}}};
}

using NamespaceBackupTest = ClusterTest;

// The lookup has two steps: the first App in list order with the namespace's label, then the
// PackageInstall in that App's namespace. Its name comes from the App's first owner reference if
// the kind is exactly "PackageInstall", and otherwise from the App itself.
TEST_F(NamespaceBackupTest, FindsThePackageInstallOfTheLabelledNamespace) {
  struct Case {
    std::string name;
    std::vector<boost::json::object> apps;
    std::vector<boost::json::object> pkgis;
    std::string want;
  };
  const std::string pkgiOwner =
      R"([{"apiVersion":"packaging.carvel.dev/v1alpha1","kind":"PackageInstall","name":"owner","uid":"x"}])";
  // Where an owner reference must be ignored, both apps/a and apps/owner exist, so a wrong choice
  // shows as a wrong name instead of a "not found" error.
  std::vector<Case> cases = {
      {"owner reference names the PackageInstall",
       {App("apps", "a", "42", pkgiOwner)},
       {PackageInstall("apps", "owner")},
       "packageinstalls.packaging.carvel.dev apps/owner"},
      {"no owner reference: named like the App",
       {App("apps", "a", "42")},
       {PackageInstall("apps", "a")},
       "packageinstalls.packaging.carvel.dev apps/a"},
      {"owner kind compared case-sensitively",
       {App("apps", "a", "42", R"([{"kind":"packageinstall","name":"owner"}])")},
       {PackageInstall("apps", "a"), PackageInstall("apps", "owner")},
       "packageinstalls.packaging.carvel.dev apps/a"},
      {"only the first owner reference counts",
       {App("apps", "a", "42",
            R"([{"kind":"Deployment","name":"d"},{"kind":"PackageInstall","name":"owner"}])")},
       {PackageInstall("apps", "a"), PackageInstall("apps", "owner")},
       "packageinstalls.packaging.carvel.dev apps/a"},
      {"first App in list order wins; Apps without deploy.kapp are passed over",
       {Obj(R"({"apiVersion":"kappctrl.k14s.io/v1alpha1","kind":"App","metadata":{"name":"a0","namespace":"a"},"status":{"deploy":{}}})"),
        App("b", "first", "42"), App("c", "second", "42"), App("d", "other", "7")},
       {PackageInstall("b", "first"), PackageInstall("c", "second")},
       "packageinstalls.packaging.carvel.dev b/first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A cluster for each case, because the cases reuse label 42 and the names in namespace apps.
    auto cl = Cluster::Start();
    ASSERT_NE(cl, nullptr);
    for (const auto& a : c.apps) ASSERT_TRUE(cl->api->Add(a));
    for (const auto& p : c.pkgis) ASSERT_TRUE(cl->api->Add(p));
    v2::ExecuteResponse resp;
    auto st =
        cl->Backup(kNamespaceAction, Namespace("team-a", R"(,"labels":{"kapp.k14s.io/app":"42"})"),
                   Backup("{}"), &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // Compares the whole list, so an extra item fails the case too.
    EXPECT_EQ(Ids(resp.additionalitems()), std::vector<std::string>{c.want});
    auto item = Obj(resp.item());
    EXPECT_EQ(platform::json::Write(item["metadata"].at("annotations")),
              R"({"backup.orvanta.io/must-include-additional-items":"true"})");
    // The action finishes within the call: it starts no asynchronous operation and asks for no
    // items after one.
    EXPECT_TRUE(resp.operationid().empty());
    EXPECT_EQ(resp.postoperationitems_size(), 0);
  }
}

// The kubeconfig's proxy-url carries a password with an "@", written "%40" as
// a URL must; the proxy takes only the decoded "alice:p@ss", so the backup
// goes through only when the plugin decodes it.
TEST(NamespaceBackupProxyTest, BacksUpThroughAnAuthenticatingProxy) {
  auto proxy = kubestub::ConnectProxy::Start(false, "alice:p@ss");
  ASSERT_TRUE(proxy.has_value()) << proxy.error().Text();
  const std::string proxyURL = "http://alice:p%40ss@" + (*proxy)->URL().substr(7);
  auto cl = Cluster::Start({}, [&](std::string cfg) {
    // Inserts the setting on the line after "server:" with the same four spaces, which makes it a
    // key of the same cluster entry. If no such line is found the text stays as it was, and the
    // check on the proxy's targets below fails.
    const size_t at = cfg.find("    server: ");
    const size_t eol = cfg.find('\n', at);
    if (at != std::string::npos && eol != std::string::npos)
      cfg.insert(eol + 1, "    proxy-url: '" + proxyURL + "'\n");
    return cfg;
  });
  ASSERT_NE(cl, nullptr);
  ASSERT_TRUE(cl->api->Add(App("apps", "a", "42")));
  ASSERT_TRUE(cl->api->Add(PackageInstall("apps", "a")));
  v2::ExecuteResponse resp;
  auto st =
      cl->Backup(kNamespaceAction, Namespace("team-a", R"(,"labels":{"kapp.k14s.io/app":"42"})"),
                 Backup("{}"), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(Ids(resp.additionalitems()),
            std::vector<std::string>{"packageinstalls.packaging.carvel.dev apps/a"});
  EXPECT_FALSE((*proxy)->Targets().empty()) << "the plugin did not go through the proxy";
  EXPECT_TRUE((*proxy)->Refused().empty());
}

TEST_F(NamespaceBackupTest, ReturnedNamespaceIsReencoded) {
  ASSERT_TRUE(cluster->api->Add(App("apps", "a", "42")));
  ASSERT_TRUE(cluster->api->Add(PackageInstall("apps", "a")));
  // Each oddity of this input changes in the output: the unknown field "extra" goes, the keys are
  // sorted, "<me>" is escaped, and an empty status appears. The time moves to UTC and loses its
  // fraction, so 10:00:00.5+02:00 becomes 08:00:00Z. The existing annotation stays beside the new
  // one.
  std::string ns = R"({"apiVersion":"v1","kind":"Namespace","extra":1,"metadata":{"name":"team-a",)"
                   R"("labels":{"kapp.k14s.io/app":"42"},"annotations":{"keep":"<me>"},)"
                   R"("creationTimestamp":"2026-11-02T10:00:00.5+02:00"},"spec":{}})";
  v2::ExecuteResponse resp;
  auto st = cluster->Backup(kNamespaceAction, ns, Backup("{}"), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(
      resp.item(),
      R"({"apiVersion":"v1","kind":"Namespace","metadata":{"annotations":{"backup.orvanta.io/must-include-additional-items":"true","keep":"\u003cme\u003e"},)"
      R"("creationTimestamp":"2026-11-02T08:00:00Z","labels":{"kapp.k14s.io/app":"42"},"name":"team-a"},"spec":{},"status":{}})");
}

TEST_F(NamespaceBackupTest, NamespacesThatPassThrough) {
  struct Case {
    std::string name, ns, backupSpec;
    // Empty when the namespace passes because of its labels; no message is then checked.
    std::string logged;
  };
  // No App exists on this cluster, so a labelled namespace that got past the filter would fail
  // instead of passing through. "other" matches neither "team-*" nor "b?", and the third case
  // matches both lists and is still excluded.
  std::vector<Case> cases = {
      {"excluded by pattern", Namespace("kube-system", R"(,"labels":{"kapp.k14s.io/app":"42"})"),
       R"({"excludedNamespaces":["kube-*"]})",
       "The namespace is excluded by the backup's namespace filter. Skip namespace kube-system."},
      {"not included", Namespace("other", R"(,"labels":{"kapp.k14s.io/app":"42"})"),
       R"({"includedNamespaces":["team-*","b?"]})",
       "The namespace is excluded by the backup's namespace filter. Skip namespace other."},
      {"exclusion wins over inclusion",
       Namespace("team-a", R"(,"labels":{"kapp.k14s.io/app":"42"})"),
       R"({"includedNamespaces":["*"],"excludedNamespaces":["team-a"]})",
       "The namespace is excluded by the backup's namespace filter. Skip namespace team-a."},
      {"no labels", Namespace("team-a", ""), "{}", ""},
      {"labels without the kapp key", Namespace("team-a", R"(,"labels":{"app":"x"})"), "{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cluster->api->ClearRequests();
    // The cases share one plugin, so its log is searched from this offset to keep out the lines of
    // earlier cases.
    size_t from = cluster->plugin->Stderr().size();
    v2::ExecuteResponse resp;
    auto st = cluster->Backup(kNamespaceAction, c.ns, Backup(c.backupSpec), &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.additionalitems_size(), 0);
    // Both sides are parsed and written again, so the comparison is about content and not about
    // spacing.
    EXPECT_EQ(platform::json::Write(Obj(resp.item())), platform::json::Write(Obj(c.ns)))
        << "item unchanged";
    EXPECT_EQ(cluster->api->RequestCount(kAppsList), 0u) << "no App is listed";
    // Log lines may arrive after the response. Waiting for the last line of the call makes sure
    // that the line counted next has already been written.
    WaitLogLines(*cluster->plugin, from, "Done executing Namespace BackupItemAction");
    if (!c.logged.empty()) EXPECT_EQ(LogLines(*cluster->plugin, from, c.logged).size(), 1u);
  }
}

TEST_F(NamespaceBackupTest, BrokenPatternEndsTheSearch) {
  // "[" sorts before "kube-*", does not compile, and so nothing is excluded.
  ASSERT_TRUE(cluster->api->Add(App("kube-system", "a", "42")));
  ASSERT_TRUE(cluster->api->Add(PackageInstall("kube-system", "a")));
  v2::ExecuteResponse resp;
  auto st = cluster->Backup(kNamespaceAction,
                            Namespace("kube-system", R"(,"labels":{"kapp.k14s.io/app":"42"})"),
                            Backup(R"({"excludedNamespaces":["[","kube-*"]})"), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // The one additional item shows that the namespace was backed up as usual, although "kube-*" on
  // its own would have excluded it.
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
  // The App on the server has label 42, so "43" finds nothing. An empty label value is still
  // looked up, and fails, instead of being treated as a missing label.
  std::vector<Case> cases = {
      {"no App carries the label", "43", false, true,
       "error getting associated App for Namespace team-a: No associated App found with label "
       "kapp.k14s.io/app=43"},
      {"empty label value", "", false, true,
       "error getting associated App for Namespace team-a: No associated App found with label "
       "kapp.k14s.io/app="},
      {"listing Apps fails", "42", true, true,
       "error getting associated App for Namespace team-a: unable to list Apps in cluster-scope: "
       "Internal error occurred: injected failure"},
      {"PackageInstall missing", "42", false, false,
       R"(error getting associated PackageInstall for App apps/a: packageinstalls.packaging.carvel.dev "a" not found)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Injected failures and absent objects must not reach the next case, so each has its own
    // cluster.
    auto cl = Cluster::Start();
    ASSERT_NE(cl, nullptr);
    ASSERT_TRUE(cl->api->Add(App("apps", "a", "42")));
    if (c.pkgiPresent) ASSERT_TRUE(cl->api->Add(PackageInstall("apps", "a")));
    // The prefix limits the failure to the App list; other requests are still answered normally.
    if (c.listFails) cl->api->InjectFailure(kubestub::Failure{.PathPrefix = kAppsList});
    v2::ExecuteResponse resp;
    auto st =
        cl->Backup(kNamespaceAction,
                   Namespace("team-a", R"(,"labels":{"kapp.k14s.io/app":")" + c.label + R"("})"),
                   Backup("{}"), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), c.message);
    // The status also carries details, not just the message text.
    EXPECT_FALSE(st.error_details().empty());
    // The closing log line is written once for a failed call as well. The search starts at 0
    // because this plugin has served no other call.
    auto done = WaitLogLines(*cl->plugin, 0, "Done executing Namespace BackupItemAction");
    EXPECT_EQ(done.size(), 1u);
  }
}

TEST_F(NamespaceBackupTest, MalformedAppInTheListFailsTheScan) {
  ASSERT_TRUE(cluster->api->Add(App("apps", "a", "42")));
  ASSERT_TRUE(cluster->api->Add(PackageInstall("apps", "a")));
  // The malformed App has another label and another namespace, and apps/a alone would answer the
  // lookup. The call still fails, so one unreadable entry spoils the whole list.
  auto bad = App("zz", "bad", "9");
  bad["spec"] = "not an object";
  ASSERT_TRUE(cluster->api->Add(bad));
  v2::ExecuteResponse resp;
  auto st = cluster->Backup(kNamespaceAction,
                            Namespace("team-a", R"(,"labels":{"kapp.k14s.io/app":"42"})"),
                            Backup("{}"), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  // Only the start is compared; the rest describes the decoding error.
  EXPECT_TRUE(st.error_message().starts_with(
      "error getting associated App for Namespace team-a: unable to list Apps in cluster-scope: "))
      << st.error_message();
}

// ---- App list sharing (ORVANTA_CARVEL_APP_LIST_TTL) ---------------------------

std::string BackupOf(const std::string& name, const std::string& uid) {
  boost::json::object meta{{"name", name}};
  // An empty uid leaves the key out, which makes a backup that can be told apart by its name only.
  if (!uid.empty()) meta["uid"] = uid;
  boost::json::object b{{"apiVersion", "orvanta.io/v1"},
                        {"kind", "Backup"},
                        {"metadata", meta},
                        {"spec", boost::json::object{}}};
  return platform::json::Write(b);
}

// Goes through Namespace, so the fragment begins with a comma.
std::string Labelled(const std::string& ns, const std::string& label) {
  return Namespace(ns, R"(,"labels":{"kapp.k14s.io/app":")" + label + R"("})");
}

// n Apps app-<i> in namespace apps-<i>, each with label <i> and its PackageInstall.
void AddApps(Cluster& c, int n) {
  // The number is used for the namespace, the name and the label, so the id that comes back shows
  // which App was found. A failed assertion here ends this helper but not the test that called it.
  for (int i = 0; i < n; ++i) {
    std::string id = std::to_string(i);
    ASSERT_TRUE(c.api->Add(App("apps-" + id, "app-" + id, id)));
    ASSERT_TRUE(c.api->Add(PackageInstall("apps-" + id, "app-" + id)));
  }
}

// Backs up namespace team-<label> (labelled <label>) in `backup`; the
// PackageInstall it brings in, or the error's message.
std::string BackUp(Cluster& c, const std::string& label, const std::string& backup) {
  v2::ExecuteResponse resp;
  auto st = c.Backup(kNamespaceAction, Labelled("team-" + label, label), backup, &resp);
  // Returning the error text in place of the id lets a caller compare success and failure alike
  // with a single string.
  if (!st.ok()) return st.error_message();
  auto ids = Ids(resp.additionalitems());
  return ids.size() == 1 ? ids[0] : "unexpected additional items";
}

// Matches what AddApps creates: Found("7") is "packageinstalls.packaging.carvel.dev apps-7/app-7".
std::string Found(const std::string& label) {
  return "packageinstalls.packaging.carvel.dev apps-" + label + "/app-" + label;
}

TEST(AppListSharingTest, OffListsTheAppsForEveryNamespace) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
  };
  // Unset, empty and "0" all have to mean that nothing is shared.
  std::vector<Case> cases = {
      {"unset", {}},
      {"empty", {{"ORVANTA_CARVEL_APP_LIST_TTL", ""}}},
      {"zero", {{"ORVANTA_CARVEL_APP_LIST_TTL", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = Cluster::Start(c.env);
    ASSERT_NE(cl, nullptr);
    AddApps(*cl, 3);
    std::string backup = BackupOf("b", "u-1");
    for (std::string label : {"0", "1", "2", "0"})
      EXPECT_EQ(BackUp(*cl, label, backup), Found(label));
    EXPECT_EQ(BackUp(*cl, "9", backup),
              "error getting associated App for Namespace team-9: No associated App found with "
              "label kapp.k14s.io/app=9");
    // The request pattern of a plugin without the setting: per namespace one
    // App list, then the PackageInstall.
    const std::string pkgis = "/apis/packaging.carvel.dev/v1alpha1/namespaces/";
    // Keeps just the two kinds of request under test and drops others such as discovery. Four
    // calls that succeed give a list and a read each, and the failing call for label 9 gives a
    // list alone: nine paths in all. Label 0 comes twice to show that even a repeated label is
    // listed again.
    std::vector<std::string> paths;
    for (const auto& r : cl->api->Requests()) {
      if (r.Path == kAppsList || r.Path.starts_with(pkgis)) paths.push_back(r.Path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{kAppsList, pkgis + "apps-0/packageinstalls/app-0",
                                               kAppsList, pkgis + "apps-1/packageinstalls/app-1",
                                               kAppsList, pkgis + "apps-2/packageinstalls/app-2",
                                               kAppsList, pkgis + "apps-0/packageinstalls/app-0",
                                               kAppsList}));
  }
}

TEST(AppListSharingTest, OneListForTheNamespacesOfOneBackup) {
  // Ten minutes is far longer than the test runs, so expiry plays no part in the counts.
  auto cl = Cluster::Start({{"ORVANTA_CARVEL_APP_LIST_TTL", "10m"}});
  ASSERT_NE(cl, nullptr);
  AddApps(*cl, 20);
  // Two Apps with one label: the first in list order is still the one found.
  ASSERT_TRUE(cl->api->Add(App("zz", "later", "3")));
  size_t from = cl->plugin->Stderr().size();
  std::string backup = BackupOf("b", "u-1");
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(BackUp(*cl, std::to_string(i), backup), Found(std::to_string(i)));
  // Twenty calls share one App list, but each still reads its own PackageInstall: only the list is
  // shared.
  EXPECT_EQ(cl->api->RequestCount(kAppsList), 1u);
  EXPECT_EQ(cl->api->RequestCount("/apis/packaging.carvel.dev/v1alpha1/namespaces/"), 20u);
  // The lines of a call are those of a plugin without the setting.
  auto found = WaitLogLines(*cl->plugin, from,
                            "Found associated App apps-7/app-7 by label kapp.k14s.io/app=7");
  EXPECT_EQ(found.size(), 1u);
  // Waits until all 20 closing lines have arrived.
  EXPECT_EQ(WaitLogLines(*cl->plugin, from, "Done executing Namespace BackupItemAction", 20).size(),
            20u);
}

TEST(AppListSharingTest, ALabelTheIndexLacksIsLookedUpInAFreshList) {
  auto cl = Cluster::Start({{"ORVANTA_CARVEL_APP_LIST_TTL", "10m"}});
  ASSERT_NE(cl, nullptr);
  AddApps(*cl, 2);
  std::string backup = BackupOf("b", "u-1");
  // The first call builds the index from the Apps that exist now, labels 0 and 1.
  EXPECT_EQ(BackUp(*cl, "0", backup), Found("0"));
  EXPECT_EQ(cl->api->RequestCount(kAppsList), 1u);

  // An App made during the backup is still found...
  ASSERT_TRUE(cl->api->Add(App("apps-5", "app-5", "5")));
  ASSERT_TRUE(cl->api->Add(PackageInstall("apps-5", "app-5")));
  // Label 5 is not in the index, so the plugin lists again, and the count goes from 1 to 2.
  EXPECT_EQ(BackUp(*cl, "5", backup), Found("5"));
  EXPECT_EQ(cl->api->RequestCount(kAppsList), 2u);
  // ...and the fresh list serves the namespaces after it.
  EXPECT_EQ(BackUp(*cl, "1", backup), Found("1"));
  // Labels 1 and 5 are both answered from the new list, so the count stays at 2.
  EXPECT_EQ(BackUp(*cl, "5", backup), Found("5"));
  EXPECT_EQ(cl->api->RequestCount(kAppsList), 2u);

  // No App anywhere: the failure comes from a fresh list, as without the setting.
  size_t from = cl->plugin->Stderr().size();
  EXPECT_EQ(BackUp(*cl, "9", backup),
            "error getting associated App for Namespace team-9: No associated App found with label "
            "kapp.k14s.io/app=9");
  // The unknown label costs one more list, the third, before the call fails.
  EXPECT_EQ(cl->api->RequestCount(kAppsList), 3u);
  // The message appears once, although the label was missing from both the index and the fresh
  // list.
  EXPECT_EQ(WaitLogLines(*cl->plugin, from, "No associated App found with label kapp.k14s.io/app=9")
                .size(),
            1u);

  // A fresh list that fails fails the item as without the setting.
  kubestub::Failure listFails;
  listFails.PathPrefix = kAppsList;
  // Label 8 is not indexed either, so the call has to list again and meets the failure. The old
  // index does not hide the error.
  cl->api->InjectFailure(listFails);
  EXPECT_EQ(
      BackUp(*cl, "8", backup),
      "error getting associated App for Namespace team-8: unable to list Apps in cluster-scope: "
      "Internal error occurred: injected failure");
}

TEST(AppListSharingTest, TwoBackupsNeverShareAnIndex) {
  auto cl = Cluster::Start({{"ORVANTA_CARVEL_APP_LIST_TTL", "10m"}});
  ASSERT_NE(cl, nullptr);
  AddApps(*cl, 2);
  struct Case {
    std::string name, first, second;
    uint64_t lists;  // for a call in each
  };
  // The uid identifies a backup, and the name does so only when there is no uid. The last case has
  // a uid equal to another backup's name, and the two must still be kept apart. Each case uses
  // identities of its own, because the indexes of earlier cases are still alive.
  std::vector<Case> cases = {
      {"same uid", BackupOf("b1", "u-1"), BackupOf("b1", "u-1"), 1},
      {"same name, other uid", BackupOf("b2", "u-2"), BackupOf("b2", "u-3"), 2},
      {"no uid, same name", BackupOf("b4", ""), BackupOf("b4", ""), 1},
      {"no uid, other name", BackupOf("b5", ""), BackupOf("b6", ""), 2},
      {"uid of one is the name of the other", BackupOf("x", "u-7"), BackupOf("u-7", ""), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cl->api->ClearRequests();
    EXPECT_EQ(BackUp(*cl, "0", c.first), Found("0"));
    // Label 1 is already in the list read for label 0, so a second list can only mean that the two
    // backups were told apart.
    EXPECT_EQ(BackUp(*cl, "1", c.second), Found("1"));
    EXPECT_EQ(cl->api->RequestCount(kAppsList), c.lists);
  }

  // An App deleted after one backup indexed it is not found by the next.
  cl->api->ClearRequests();
  EXPECT_EQ(BackUp(*cl, "0", BackupOf("c", "u-10")), Found("0"));
  // The index of backup u-10 still contains this App. Backup u-11 must not find it, which shows
  // that it made a list of its own.
  cl->api->Remove("kappctrl.k14s.io/v1alpha1", "App", "apps-1", "app-1");
  EXPECT_EQ(BackUp(*cl, "1", BackupOf("c", "u-11")),
            "error getting associated App for Namespace team-1: No associated App found with label "
            "kapp.k14s.io/app=1");
  // One list for each backup: a label missing from a list that the same call has just read is not
  // looked up a second time.
  EXPECT_EQ(cl->api->RequestCount(kAppsList), 2u);
}

TEST(AppListSharingTest, AnIndexExpires) {
  // Short enough to run out within the polling loop below.
  auto cl = Cluster::Start({{"ORVANTA_CARVEL_APP_LIST_TTL", "200ms"}});
  ASSERT_NE(cl, nullptr);
  AddApps(*cl, 2);
  std::string backup = BackupOf("b", "u-1");
  EXPECT_EQ(BackUp(*cl, "0", backup), Found("0"));
  ASSERT_EQ(cl->api->RequestCount(kAppsList), 1u);
  // Every label is in the index, so only expiry makes the plugin list again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int calls = 1;
  // Polls instead of sleeping for a fixed time, so a slow machine only takes longer; the 20 second
  // deadline ends the loop if the index does not expire.
  while (cl->api->RequestCount(kAppsList) < 2 && std::chrono::steady_clock::now() < deadline) {
    // Waits for text that is not expected in the log, which serves as a pause of about 20 ms
    // between calls.
    cl->plugin->WaitForStderr("\x01 no such text \x01", std::chrono::milliseconds(20));
    // Alternates between the two indexed labels: calls starts at 1, so the first round asks for
    // "1" and the next for "0".
    std::string label = std::to_string(calls++ % 2);
    ASSERT_EQ(BackUp(*cl, label, backup), Found(label));
  }
  EXPECT_EQ(cl->api->RequestCount(kAppsList), 2u) << "listed again after " << calls << " calls";
}

TEST(AppListSharingTest, ConcurrentFirstCallsListOnce) {
  auto cl = Cluster::Start({{"ORVANTA_CARVEL_APP_LIST_TTL", "10m"}});
  ASSERT_NE(cl, nullptr);
  // The calls ask for labels 0, 7, 14 and so on up to 15 * 7 = 105, all below 200, so no missing
  // label can cause a second list.
  AddApps(*cl, 200);
  constexpr int kCalls = 16;
  std::string backup = BackupOf("b", "u-1");
  std::vector<std::string> got(kCalls);
  // Acts as a starting gate: each thread adds itself and spins until all 16 are there, so the
  // calls begin close together while no index exists yet.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < kCalls) std::this_thread::yield();
      // Each thread writes only its own element and the vector is not resized, so no lock is
      // needed; the results are read after the joins.
      got[i] = BackUp(*cl, std::to_string(i * 7), backup);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(got[i], Found(std::to_string(i * 7)));
  // One request means that the other calls waited for the first list instead of each starting
  // their own.
  EXPECT_EQ(cl->api->RequestCount(kAppsList), 1u);
}

}  // namespace
}  // namespace actions_e2e
