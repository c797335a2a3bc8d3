// The two backup actions run in-process against a small fake cluster reader:
// the additional items they name, in order, the annotation they set, the
// errors they return and the lines they log, for each arrangement of Apps,
// PackageInstalls and config maps.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/carvel/cluster_reads.h"
#include "pkg/carvel/namespace_backup_item_action.h"
#include "pkg/carvel/package_install_backup_item_action.h"
#include "platform/json/json.h"
#include "tests/support/log_messages.h"

namespace pkg::carvel {
namespace {

namespace errors = platform::errors;
namespace logging = pkg::util::logging;
using pkg::plugin::orvanta::ResourceIdentifier;

// Key that expectOutcome looks up on the returned item. Its value has to be the JSON string
// "true"; a JSON boolean would not count.
constexpr char kMustInclude[] = "backup.orvanta.io/must-include-additional-items";

// Bad test JSON records a non-fatal failure and gives an empty object, so the test runs on. A
// later exception or mismatch may then be a mere consequence of the text printed here.
boost::json::object parse(std::string_view text) {
  auto v = platform::json::Parse(text);
  EXPECT_TRUE(v.has_value() && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : boost::json::object{};
}

// Objects by kind, namespace and name, answered the way the API server
// answers: a missing object is an error in the API's words.
class fakeReader final : public ClusterReader {
 public:
  std::vector<boost::json::object> apps;  // in list order
  // Keyed by kind, namespace and name, so adding the same key twice replaces the object here,
  // while an App added twice stands twice in the list.
  std::map<std::tuple<std::string, std::string, std::string>, boost::json::object> objects;
  // When set, ListApps fails with this text before handing on a single App; the Get calls are not
  // affected.
  std::optional<std::string> listFailure;
  // Empty means one uninterrupted list.
  std::vector<boost::json::object> cutAfter;  // handed on before a restart
  // Counts calls to ListApps, failed ones included. A list that is cut and restarted still counts
  // as one.
  int lists = 0;

  // An App goes into both stores, so that ListApps and GetApp agree on it; other kinds are
  // reachable by Get alone. The object needs a string kind, namespace and name, because the
  // Boost.JSON accessors used here throw when one is absent or of another type.
  void Add(std::string_view json) {
    auto o = parse(json);
    std::string kind(o["kind"].as_string());
    const auto& meta = o["metadata"].as_object();
    std::string ns(meta.at("namespace").as_string()), name(meta.at("name").as_string());
    if (kind == "App") apps.push_back(o);
    objects[{kind, ns, name}] = o;
  }

  // Replays the stored Apps through onApp in the order they were added. An error from onApp ends
  // the list at once and becomes the result, as a caller that wants to stop early would expect.
  errors::Status ListApps(const std::function<errors::Status(const boost::json::object&)>& onApp,
                          const std::function<void()>& onRestart) override {
    ++lists;
    // The text is passed as an argument to "%s" and not as the format itself, so a percent sign in
    // it stays literal.
    if (listFailure) return errors::Fail(errors::Errorf("%s", *listFailure));
    // A try cut after these Apps, then the list again from the start.
    if (!cutAfter.empty()) {
      for (const auto& a : cutAfter) {
        if (auto st = onApp(a); !st) return st;
      }
      // Comes after the cut Apps and before the first App of the full list. This is the one signal
      // a caller gets to drop what it has gathered so far; without it the cut Apps would look like
      // part of the list.
      onRestart();
    }
    for (const auto& a : apps) {
      if (auto st = onApp(a); !st) return st;
    }
    return {};
  }
  // The kind picks the stored object, while the plural resource name with its group serves only
  // the not-found message.
  errors::Result<pkg::resources::App> GetApp(const std::string& ns,
                                             const std::string& name) override {
    return get<pkg::resources::App>("App", "apps.kappctrl.k14s.io", ns, name);
  }
  errors::Result<pkg::resources::PackageInstall> GetPackageInstall(
      const std::string& ns, const std::string& name) override {
    return get<pkg::resources::PackageInstall>("PackageInstall",
                                               "packageinstalls.packaging.carvel.dev", ns, name);
  }
  errors::Result<pkg::resources::ConfigMap> GetConfigMap(const std::string& ns,
                                                         const std::string& name) override {
    // Config maps belong to the core API group, so the resource name in the message has no group
    // suffix.
    return get<pkg::resources::ConfigMap>("ConfigMap", "configmaps", ns, name);
  }

 private:
  // Shared lookup behind the three Get methods. The stored JSON is decoded on each read, so a test
  // can describe objects as plain JSON and the action still receives the typed form.
  template <class T>
  errors::Result<T> get(const std::string& kind, const std::string& resource, const std::string& ns,
                        const std::string& name) {
    auto it = objects.find({kind, ns, name});
    if (it == objects.end()) {
      // Gives for example: configmaps "p.app" not found. The expected errors and log lines below
      // contain this text word for word, so a change here breaks them.
      return errors::Fail(errors::Errorf("%s \"%s\" not found", resource, name));
    }
    return pkg::resources::Decode<T>(it->second);
  }
};

// Logger that writes to an in-memory file, which the tests read back through fd. Declare it before
// the action that logs to it: locals are destroyed in reverse order, so the descriptor then stays
// open for as long as the action lives.
struct capturedLog {
  int fd = ::memfd_create("log", MFD_CLOEXEC);
  // Has to stay below fd, because members are initialised in the order of their declaration and
  // this initialiser reads fd.
  std::shared_ptr<logging::Logger> logger = logging::Logger::Create(fd);
  // Lets debug lines through as well, so a case can ask for a message whatever level it is logged
  // at.
  capturedLog() { logger->SetLevel(logging::Level::Debug); }
  ~capturedLog() { ::close(fd); }
};

// Renders items as Resource.Group:Namespace/Name, parted by single spaces and in their given
// order, so one string comparison checks content, order and duplicates together. The core group is
// empty and leaves a bare dot: service account sa in ns becomes "serviceaccounts.:ns/sa".
std::string ids(const std::vector<ResourceIdentifier>& v) {
  std::string out;
  for (const auto& id : v) {
    out += (out.empty() ? "" : " ") + id.Resource + "." + id.Group + ":" + id.Namespace + "/" +
           id.Name;
  }
  return out;
}

// Builds an App as JSON text. Arguments are spliced in unescaped, so ns, name and label must need
// no JSON escaping, and owners and spec must be complete JSON values. Empty owners leave out
// ownerReferences.
std::string app(std::string_view ns, std::string_view name, std::string_view label,
                std::string_view owners = "", std::string_view spec = "{}") {
  std::string o = R"({"apiVersion":"kappctrl.k14s.io/v1alpha1","kind":"App","metadata":{"name":")" +
                  std::string(name) + R"(","namespace":")" + std::string(ns) + "\"";
  if (!owners.empty()) o += R"(,"ownerReferences":)" + std::string(owners);
  o += R"(},"spec":)" + std::string(spec);
  // An empty label leaves out status altogether, which models an App that has no kapp deploy data;
  // it does not produce a label with an empty value.
  if (!label.empty()) {
    o += R"(,"status":{"deploy":{"kapp":{"associatedResources":{"label":")" + std::string(label) +
         R"("}}}})";
  }
  return o + "}";
}

// Spec and annotations are spliced in as raw JSON objects. Empty annotations leave the key out,
// which differs from passing "{}".
std::string packageInstall(std::string_view ns, std::string_view name, std::string_view spec = "{}",
                           std::string_view annotations = "") {
  std::string o =
      R"({"apiVersion":"packaging.carvel.dev/v1alpha1","kind":"PackageInstall","metadata":{"name":")" +
      std::string(name) + R"(","namespace":")" + std::string(ns) + "\"";
  if (!annotations.empty()) o += R"(,"annotations":)" + std::string(annotations);
  return o + R"(},"spec":)" + std::string(spec) + "}";
}

// Carries no data, since the cases differ only in whether the config map can be found.
std::string configMap(std::string_view ns, std::string_view name) {
  return R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" + std::string(name) +
         R"(","namespace":")" + std::string(ns) + R"("}})";
}

// Gives "" at the first step that is absent or has the wrong type, so a caller cannot tell a
// missing annotation from an empty one. That is enough here, where the value is compared with
// "true".
std::string annotation(const boost::json::object& item, std::string_view key) {
  const auto* meta = item.if_contains("metadata");
  if (!meta || !meta->is_object()) return "";
  const auto* ann = meta->as_object().if_contains("annotations");
  if (!ann || !ann->is_object()) return "";
  const auto* v = ann->as_object().if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// Matches whole messages, not substrings, so a wanted line must be spelled out in full.
bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// On success: the additional items, the annotation on the returned item, no
// operation; on failure: the error's text. Either way the wanted log lines,
// between the start and end lines of Execute.
void expectOutcome(
    const errors::Result<pkg::plugin::orvanta::backupitemaction::v2::ExecuteResult>& r,
    const std::vector<std::string>& lines, const std::string& kind, const std::string& wantItems,
    const std::string& wantError, const std::vector<std::string>& wantLog) {
  // An empty wantError selects the success checks. A failed ASSERT returns from this helper only:
  // the remaining checks of this case are skipped, but the caller's loop goes on to its next case.
  if (wantError.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(ids(r->AdditionalItems), wantItems);
    ASSERT_TRUE(r->UpdatedItem.has_value());
    EXPECT_EQ(annotation(*r->UpdatedItem, kMustInclude), "true");
    EXPECT_EQ(r->OperationID, "");
    EXPECT_TRUE(r->PostOperationItems.empty());
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), wantError);
  }
  for (const auto& m : wantLog) EXPECT_TRUE(contains(lines, m)) << "missing log line: " << m;
  // Guards front() and back(), which are undefined on an empty vector, and makes sure that the
  // start and end messages are two separate lines.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "Executing " + kind + " BackupItemAction");
  // Checked for failed calls too, so an error return must still log the closing line, and nothing
  // may be logged after it.
  EXPECT_EQ(lines.back(), "Done executing " + kind + " BackupItemAction");
}

// The namespace is "team" while the Apps live in "apps", so the search has to span namespaces.
// Label value 1 becomes "kapp.k14s.io/app=1", which finds App apps/a; its first owner reference
// names PackageInstall p, and the result is apps/p. Without such an owner the App's own name is
// used.
TEST(NamespaceBackupItemActionTest, FindsThePackageInstallOfTheLabelledNamespace) {
  struct Case {
    std::string name;
    std::vector<std::string> objects;
    std::optional<std::string> listFailure;
    std::string label;                 // the namespace's kapp label value
    std::string wantItems;             // ids() of the additional items
    std::string wantError;             // empty: success
    std::vector<std::string> wantLog;  // messages that must be among the lines
  };
  const std::string pi = packageInstall("apps", "p");
  // Several Apps are arranged so that a wrong choice fails. With owners Deployment d and then
  // PackageInstall other, using the second would look up "other", which does not exist. Choosing
  // App q over p would look for a PackageInstall q, equally absent. The empty label value searches
  // for "kapp.k14s.io/app=", which must not match "kapp.k14s.io/app=1" as a prefix.
  const std::vector<Case> cases = {
      {"owned by a PackageInstall",
       {app("apps", "a", "kapp.k14s.io/app=1", R"([{"kind":"PackageInstall","name":"p"}])"), pi},
       std::nullopt,
       "1",
       "packageinstalls.packaging.carvel.dev:apps/p",
       "",
       {"Found associated App apps/a by label kapp.k14s.io/app=1",
        "App apps/a is owned by PackageInstall p",
        "Found associated PackageInstall apps/p for App apps/a",
        "additionalItems content: [packageinstalls.packaging.carvel.dev]"}},
      {"no owner references: the App's own name",
       {app("apps", "p", "kapp.k14s.io/app=1"), pi},
       std::nullopt,
       "1",
       "packageinstalls.packaging.carvel.dev:apps/p",
       "",
       {"Found associated PackageInstall apps/p for App apps/p"}},
      {"only the first owner reference counts",
       {app("apps", "p", "kapp.k14s.io/app=1",
            R"([{"kind":"Deployment","name":"d"},{"kind":"PackageInstall","name":"other"}])"),
        pi},
       std::nullopt,
       "1",
       "packageinstalls.packaging.carvel.dev:apps/p",
       "",
       {}},
      {"owner kind compared case-sensitively",
       {app("apps", "p", "kapp.k14s.io/app=1", R"([{"kind":"packageinstall","name":"other"}])"),
        pi},
       std::nullopt,
       "1",
       "packageinstalls.packaging.carvel.dev:apps/p",
       "",
       {}},
      {"first App in list order wins",
       {app("apps", "p", "kapp.k14s.io/app=1"), app("apps", "q", "kapp.k14s.io/app=1"), pi},
       std::nullopt,
       "1",
       "packageinstalls.packaging.carvel.dev:apps/p",
       "",
       {"Found associated App apps/p by label kapp.k14s.io/app=1"}},
      {"no App carries the label",
       {app("apps", "p", "kapp.k14s.io/app=2"), app("apps", "q", ""), pi},
       std::nullopt,
       "1",
       "",
       "error getting associated App for Namespace team: No associated App found with label "
       "kapp.k14s.io/app=1",
       {"No associated App found with label kapp.k14s.io/app=1",
        "Error getting associated App for Namespace team: No associated App found with label "
        "kapp.k14s.io/app=1"}},
      {"empty label value",
       {app("apps", "p", "kapp.k14s.io/app=1"), pi},
       std::nullopt,
       "",
       "",
       "error getting associated App for Namespace team: No associated App found with label "
       "kapp.k14s.io/app=",
       {}},
      {"missing PackageInstall",
       {app("apps", "a", "kapp.k14s.io/app=1", R"([{"kind":"PackageInstall","name":"gone"}])")},
       std::nullopt,
       "1",
       "",
       "error getting associated PackageInstall for App apps/a: "
       "packageinstalls.packaging.carvel.dev \"gone\" not found",
       {"No associated PackageInstall found for App apps/a: packageinstalls.packaging.carvel.dev "
        "\"gone\" not found"}},
      {"listing the Apps fails",
       {pi},
       "connection refused",
       "1",
       "",
       "error getting associated App for Namespace team: unable to list Apps in cluster-scope: "
       "connection refused",
       {"Unable to list Apps in cluster-scope: connection refused",
        "Error getting associated App for Namespace team: unable to list Apps in cluster-scope: "
        "connection refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh reader and log per case keep objects and log lines from leaking into the next one.
    auto reader = std::make_shared<fakeReader>();
    // For Apps the order of insertion is the list order, on which the case about the first App
    // depends.
    for (const auto& o : c.objects) reader->Add(o);
    reader->listFailure = c.listFailure;
    capturedLog log;
    auto action = NewNamespaceBackupItemAction(log.logger->Fields(), reader);

    // The label key is present even when its value is empty. That still leads to a search, and so
    // to an error, whereas a namespace lacking the key passes through untouched.
    auto ns = parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"team",)"
                    R"("labels":{"kapp.k14s.io/app":")" +
                    c.label + R"("}}})");
    // A default Backup filters out no namespace, so "team" reaches the App lookup.
    auto r = action->Execute(ns, pkg::plugin::orvanta::Backup{});
    expectOutcome(r, testlog::Messages(log.fd), "Namespace", c.wantItems, c.wantError, c.wantLog);
  }
}

// A list cut after some Apps and read again from the start: what the cut
// try showed counts for nothing, whichever way the Apps are scanned.
TEST(NamespaceBackupItemActionTest, AListReadAgainForgetsTheCutTry) {
  fakeReader reader;
  reader.Add(app("apps", "p", "kapp.k14s.io/app=1"));
  reader.Add(app("apps", "q", "kapp.k14s.io/app=2"));
  // Only in the try that was cut: it must not be found.
  reader.cutAfter = {parse(app("gone", "early", "kapp.k14s.io/app=1")),
                     parse(app("gone", "other", "kapp.k14s.io/app=3"))};
  // The cut try offers gone/early first, with the same label as apps/p. A scan that kept its match
  // across the restart would return namespace "gone".
  auto found = findAppByAssociatedLabel(reader, "kapp.k14s.io/app=1");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Namespace, "apps");
  EXPECT_EQ((*found)->Name, "p");
  // The reader replays the cut on each list, so this scan sees label 3 before the restart as well.
  // Finding nothing is a success holding an empty optional, hence the outer value is asserted and
  // the inner one must be absent.
  auto missing = findAppByAssociatedLabel(reader, "kapp.k14s.io/app=3");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  auto index = indexApps(reader);
  ASSERT_TRUE(index.has_value()) << index.error().Text();
  // The callback runs four times, twice before the restart and twice after it; a count of 2 shows
  // that the restart also resets the counter.
  EXPECT_EQ(index->Apps(), 2u);
  // Fatal on null, because the next check dereferences the result of the same lookup.
  ASSERT_NE(index->Find("kapp.k14s.io/app=1"), nullptr);
  EXPECT_EQ(index->Find("kapp.k14s.io/app=1")->Namespace, "apps");
  EXPECT_EQ(index->Find("kapp.k14s.io/app=3"), nullptr);
}

TEST(NamespaceBackupItemActionTest, FilteredOrUnlabelledNamespacesPassThroughWithoutListing) {
  struct Case {
    std::string name;
    std::string namespaceJSON;
    // Name patterns such as "kube-*". An empty list on either side filters nothing out.
    std::vector<std::string> included, excluded;
  };
  // The first two namespaces do carry the kapp label, so the filter alone keeps them from being
  // looked up. The last two have no filter, so there the missing label is the sole reason.
  const std::vector<Case> cases = {
      {"excluded by the backup",
       R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"kube-system","labels":{"kapp.k14s.io/app":"1"}}})",
       {},
       {"kube-*"}},
      {"not included",
       R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"other","labels":{"kapp.k14s.io/app":"1"}}})",
       {"team-*"},
       {}},
      {"no labels", R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"team"}})", {}, {}},
      {"no kapp label",
       R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"team","labels":{"a":"b"}}})",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Left empty: if a labelled namespace slipped past the filter, its lookup would find no App
    // and Execute would fail.
    auto reader = std::make_shared<fakeReader>();
    capturedLog log;
    auto action = NewNamespaceBackupItemAction(log.logger->Fields(), reader);
    pkg::plugin::orvanta::Backup backup;
    backup.includedNamespaces = c.included;
    backup.excludedNamespaces = c.excluded;
    auto item = parse(c.namespaceJSON);
    auto r = action->Execute(item, backup);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_TRUE(r->UpdatedItem.has_value());
    // Compares the whole object, so even the must-include annotation may not be added to a
    // namespace that passes through.
    EXPECT_EQ(*r->UpdatedItem, item);
    EXPECT_TRUE(r->AdditionalItems.empty());
    // Passing through must cost no cluster-wide App list, which the result alone would not reveal.
    EXPECT_EQ(reader->lists, 0);
  }
}

// Expected items follow a fixed order: the App, the service account, secrets of the
// PackageInstall's values, fetch secrets, ytt secrets, ytt config maps, and last the App's own
// config map, named after the App plus ".app". For the worked example that gives p, sa, v, f, s,
// c, p.app.
TEST(PackageInstallBackupItemActionTest, NamesWhatThePackageInstallNeeds) {
  // The App of the worked example: one imgpkgBundle fetch with a secret, one
  // ytt template whose value sources hold a secret and a config map.
  const std::string exampleApp = app(
      "ns", "p", "", "",
      R"({"fetch":[{"imgpkgBundle":{"image":"i","secretRef":{"name":"f"}}}],)"
      R"("template":[{"ytt":{"valuesFrom":[{"secretRef":{"name":"s"}},{"configMapRef":{"name":"c"}}]}}]})");
  struct Case {
    std::string name;
    // Holds just the App and its config map. The named secrets, service accounts and config map c
    // are not stored, yet the cases succeed: they are listed without having to exist, whereas a
    // missing App or "p.app" fails the call.
    std::vector<std::string> objects;
    std::string wantItems;
    std::string wantError;
    std::vector<std::string> wantLog;
    // Used by cases that end before this field, which therefore expect sa and v when they succeed.
    // Cases about other references pass "{}" to keep these two out of the result.
    std::string pkgiSpec = R"({"serviceAccountName":"sa","values":[{"secretRef":{"name":"v"}}]})";
    // Must stay last: the cases are filled by position, and the one that sets annotations gives a
    // spec before them.
    std::string pkgiAnnotations = "";
  };
  const std::vector<Case> cases = {
      {"the worked example",
       {exampleApp, configMap("ns", "p.app")},
       "apps.kappctrl.k14s.io:ns/p serviceaccounts.:ns/sa secrets.:ns/v secrets.:ns/f "
       "secrets.:ns/s "
       "configmaps.:ns/c configmaps.:ns/p.app",
       "",
       {"Found associated App ns/p for PackageInstall ns/p",
        "Found PackageInstall's associated ServiceAccount ns/sa",
        "Found PackageInstall's associated value secret ns/v",
        "Found associated App ConfigMap ns/p.app",
        "additionalItems content: [apps.kappctrl.k14s.io serviceaccounts secrets secrets secrets "
        "configmaps configmaps]"}},
      {"service account from the annotation",
       {app("ns", "p", ""), configMap("ns", "p.app")},
       "apps.kappctrl.k14s.io:ns/p serviceaccounts.:ns/sa2 configmaps.:ns/p.app",
       "",
       {"Using service account \"sa2\" from PackageInstall annotation"},
       "{}",
       R"({"packaging.carvel.dev/package-ServiceAccount":"sa2"})"},
      {"no service account, value entry without secretRef",
       {app("ns", "p", ""), configMap("ns", "p.app")},
       "apps.kappctrl.k14s.io:ns/p configmaps.:ns/p.app",
       "",
       {},
       R"({"values":[{}]})"},
      {"unsupported fetch and template entries",
       {app("ns", "p", "", "",
            R"({"fetch":[{"git":{"url":"u"}},{"imgpkgBundle":{"image":"i"}}],"template":[{"kbld":{}}]})"),
        configMap("ns", "p.app")},
       "apps.kappctrl.k14s.io:ns/p configmaps.:ns/p.app",
       "",
       {"Unsupported fetch type in fetch for App ns/p. Only ImgpkgBundle with secretRef is "
        "supported now.",
        "Unsupported template type for App ns/p. Only ytt is supported now."},
       "{}"},
      {"value source with both references",
       {app("ns", "p", "", "",
            R"({"template":[{"ytt":{"valuesFrom":[{"secretRef":{"name":"s"},"configMapRef":{"name":"c"}}]}}]})"),
        configMap("ns", "p.app")},
       "apps.kappctrl.k14s.io:ns/p secrets.:ns/s configmaps.:ns/c configmaps.:ns/p.app",
       "",
       {},
       "{}"},
      {"missing App",
       {configMap("ns", "p.app")},
       "",
       "unable to get associated App ID: apps.kappctrl.k14s.io \"p\" not found",
       {"No associated App found for PackageInstall ns/p: apps.kappctrl.k14s.io \"p\" not found"}},
      {"missing App config map",
       {exampleApp},
       "",
       "error getting associated App ConfigMap for App ns/p: configmaps \"p.app\" not found",
       {"No associated ConfigMap found for App ns/p.app",
        "Error getting associated App ConfigMap for App ns/p: configmaps \"p.app\" not found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = std::make_shared<fakeReader>();
    for (const auto& o : c.objects) reader->Add(o);
    capturedLog log;
    auto action = NewPackageInstallBackupItemAction(log.logger->Fields(), reader);
    // The PackageInstall is handed in as the item and is never added to the reader, so the action
    // has to take its spec and annotations from the item.
    auto r = action->Execute(parse(packageInstall("ns", "p", c.pkgiSpec, c.pkgiAnnotations)),
                             pkg::plugin::orvanta::Backup{});
    expectOutcome(r, testlog::Messages(log.fd), "PackageInstall", c.wantItems, c.wantError,
                  c.wantLog);
  }
}

// A template entry that is not ytt is reported once by each of the two
// reference scans.
TEST(PackageInstallBackupItemActionTest, NonYttTemplateIsLoggedTwice) {
  auto reader = std::make_shared<fakeReader>();
  reader->Add(app("ns", "p", "", "", R"({"template":[{"kbld":{}}]})"));
  // Needed although the test is about logging: without "p.app" Execute returns an error and the
  // success check below fails.
  reader->Add(configMap("ns", "p.app"));
  capturedLog log;
  auto action = NewPackageInstallBackupItemAction(log.logger->Fields(), reader);
  auto r = action->Execute(parse(packageInstall("ns", "p")), pkg::plugin::orvanta::Backup{});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto lines = testlog::Messages(log.fd);
  // Counts exact repeats, which expectOutcome cannot do because it checks only that a line is
  // present. Merging the secret scan and the config map scan into one pass would change this
  // number.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Unsupported template type for App ns/p. Only ytt is supported now."),
            2);
}

}  // namespace
}  // namespace pkg::carvel
