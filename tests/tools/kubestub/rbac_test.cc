// The API stand-in's RBAC: how a path reads as a request, the API server's
// 403 texts, and which requests a set of roles and bindings allows.
#include "tools/kubestub/rbac.h"

#include <gtest/gtest.h>

#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace kubestub {
namespace {

// The path's attributes, its segments split at "/" (no escapes in these).
RequestAttributes Attrs(std::string_view method, std::string_view path, std::string_view user) {
  // A leading slash gives the split an empty first part, and skipping empty parts drops it:
  // "/api/v1" becomes {"api", "v1"}. The unsplit path is passed along as well, since requests such
  // as "/metrics" are judged by their path rather than by a resource.
  std::vector<std::string> seg;
  for (auto part : std::views::split(path, '/')) {
    if (!part.empty()) seg.emplace_back(part.begin(), part.end());
  }
  return AttributesOf(method, path, seg, user);
}

// Each row pins how one method and path are read. The same GET becomes "list" when the path stops
// at a resource type and "get" when it goes on to a name, so the verb can't be taken from the
// method alone.
TEST(RbacTest, AttributesOfPaths) {
  // An empty string means that the path has no such part. For the group it also stands for the
  // core API, whose paths start with /api and carry no group segment.
  struct Case {
    std::string method, path;
    bool resource;
    std::string verb, group, res, sub, ns, name;
  };
  // The first four rows are discovery paths, where the verb is just the method in lower case. In
  // the rows for one namespace, "team" fills both the namespace and the name: the object is the
  // namespace itself, yet access to it is judged inside that namespace.
  const std::vector<Case> cases = {
      {"GET", "/api", false, "get", "", "", "", "", ""},
      {"GET", "/api/v1", false, "get", "", "", "", "", ""},
      {"GET", "/apis/kappctrl.k14s.io/v1alpha1", false, "get", "", "", "", "", ""},
      {"GET", "/version", false, "get", "", "", "", "", ""},
      {"GET", "/apis/kappctrl.k14s.io/v1alpha1/apps", true, "list", "kappctrl.k14s.io", "apps", "",
       "", ""},
      {"GET", "/apis/kappctrl.k14s.io/v1alpha1/namespaces/ns/apps/a", true, "get",
       "kappctrl.k14s.io", "apps", "", "ns", "a"},
      {"GET", "/api/v1/namespaces/ns/configmaps", true, "list", "", "configmaps", "", "ns", ""},
      {"GET", "/api/v1/namespaces/ns/pods/p/log", true, "get", "", "pods", "log", "ns", "p"},
      {"GET", "/api/v1/namespaces", true, "list", "", "namespaces", "", "", ""},
      {"GET", "/api/v1/namespaces/team", true, "get", "", "namespaces", "", "team", "team"},
      {"GET", "/api/v1/namespaces/team/status", true, "get", "", "namespaces", "status", "team",
       "team"},
      {"DELETE", "/api/v1/namespaces/ns/secrets/s", true, "delete", "", "secrets", "", "ns", "s"},
  };
  for (const auto& c : cases) {
    // The trace names the row in a failure. The checks below are EXPECTs, so one wrong field
    // doesn't hide the other fields or the later rows.
    SCOPED_TRACE(c.method + " " + c.path);
    auto a = Attrs(c.method, c.path, "u");
    EXPECT_EQ(a.ResourceRequest, c.resource);
    EXPECT_EQ(a.Verb, c.verb);
    EXPECT_EQ(a.Group, c.group);
    EXPECT_EQ(a.Resource, c.res);
    EXPECT_EQ(a.Subresource, c.sub);
    EXPECT_EQ(a.Namespace, c.ns);
    EXPECT_EQ(a.Name, c.name);
  }
}

// The whole text is compared, quotes included, so any change of wording in ForbiddenMessage fails
// here.
TEST(RbacTest, ForbiddenMessagesAreTheAPIServers) {
  struct Case {
    std::string path, want;
  };
  // The rows cover the parts that vary. The quoted object name appears only when the request has
  // one, the group is joined to the resource only when it isn't the core group, and the ending is
  // either a namespace or "at the cluster scope". A path that is no resource gets the short form
  // with the path itself.
  const std::vector<Case> cases = {
      {"/api/v1/namespaces/ns/secrets/s",
       R"(secrets "s" is forbidden: User "system:serviceaccount:orvanta:orvanta" cannot get resource "secrets" in API group "" in the namespace "ns")"},
      {"/apis/kappctrl.k14s.io/v1alpha1/apps",
       R"(apps.kappctrl.k14s.io is forbidden: User "system:serviceaccount:orvanta:orvanta" cannot list resource "apps" in API group "kappctrl.k14s.io" at the cluster scope)"},
      {"/apis/packaging.carvel.dev/v1alpha1/namespaces/ns/packageinstalls",
       R"(packageinstalls.packaging.carvel.dev is forbidden: User "system:serviceaccount:orvanta:orvanta" cannot list resource "packageinstalls" in API group "packaging.carvel.dev" in the namespace "ns")"},
      {"/api/v1/namespaces/team",
       R"(namespaces "team" is forbidden: User "system:serviceaccount:orvanta:orvanta" cannot get resource "namespaces" in API group "" in the namespace "team")"},
      {"/api/v1/nodes/n1",
       R"(nodes "n1" is forbidden: User "system:serviceaccount:orvanta:orvanta" cannot get resource "nodes" in API group "" at the cluster scope)"},
      {"/metrics",
       R"(forbidden: User "system:serviceaccount:orvanta:orvanta" cannot get path "/metrics")"},
  };
  for (const auto& c : cases) {
    // The method is GET for every row, so whether the text says "get" or "list" comes from the
    // path alone.
    EXPECT_EQ(ForbiddenMessage(Attrs("GET", c.path, "system:serviceaccount:orvanta:orvanta")),
              c.want);
  }
}

// The first role is bound across the cluster, the second only in namespace "team". Each rule of
// "reader" tests a different limit: verbs, resource names, a subresource, and plain URLs with and
// without a wildcard. The ConfigMap at the end must be passed over without an error, so that mixed
// manifests can be loaded.
constexpr char kRoles[] = R"(
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata: {name: reader}
rules:
- apiGroups: ["kappctrl.k14s.io"]
  resources: ["apps"]
  verbs: ["get", "list"]
- apiGroups: [""]
  resources: ["configmaps"]
  resourceNames: ["only-this"]
  verbs: ["get"]
- apiGroups: [""]
  resources: ["pods/log"]
  verbs: ["get"]
- nonResourceURLs: ["/metrics", "/debug/*"]
  verbs: ["get"]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: reader}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: reader}
subjects:
- {kind: ServiceAccount, name: orvanta, namespace: orvanta}
- {kind: User, name: alice}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: Role
metadata: {name: secrets, namespace: team}
rules:
- apiGroups: ["*"]
  resources: ["*"]
  verbs: ["*"]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata: {name: team-secrets, namespace: team}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: Role, name: secrets}
subjects:
- {kind: Group, name: "system:serviceaccounts:ci"}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: not-rbac}
)";

TEST(RbacTest, AllowsWhatTheBindingsGrant) {
  // The load must succeed before any row runs, because z is dereferenced in the loop; hence ASSERT
  // and not EXPECT.
  auto z = Authorizer::FromYAML(kRoles);
  ASSERT_TRUE(z.has_value()) << z.error().Text();
  // The binding gives this account as a name and a namespace, while a request carries one user
  // string, "system:serviceaccount:" followed by namespace and name. The rows for it pass only if
  // the two forms are matched up.
  const std::string sa = "system:serviceaccount:orvanta:orvanta";
  // No binding names this user. It gets its rights through the group "system:serviceaccounts:ci",
  // which has to be worked out from the user name, as Attrs passes no groups.
  const std::string ci = "system:serviceaccount:ci:builder";
  struct Case {
    std::string method, path, user;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"GET", "/apis/kappctrl.k14s.io/v1alpha1/apps", sa, true},
      {"GET", "/apis/kappctrl.k14s.io/v1alpha1/namespaces/ns/apps/a", sa, true},
      {"GET", "/apis/kappctrl.k14s.io/v1alpha1/namespaces/ns/apps/a", "alice", true},
      {"GET", "/apis/kappctrl.k14s.io/v1alpha1/namespaces/ns/apps/a", "bob", false},
      {"DELETE", "/apis/kappctrl.k14s.io/v1alpha1/namespaces/ns/apps/a", sa, false},
      {"GET", "/apis/kappctrl.k14s.io/v1alpha1/namespaces/ns/apps/a/status", sa, false},
      {"GET", "/apis/packaging.carvel.dev/v1alpha1/namespaces/ns/packageinstalls/p", sa, false},
      {"GET", "/api/v1/namespaces/ns/configmaps/only-this", sa, true},
      {"GET", "/api/v1/namespaces/ns/configmaps/other", sa, false},
      {"GET", "/api/v1/namespaces/ns/configmaps", sa, false},  // a list has no name
      {"GET", "/api/v1/namespaces/ns/pods/p/log", sa, true},
      {"GET", "/api/v1/namespaces/ns/pods/p", sa, false},
      {"GET", "/metrics", sa, true},
      {"GET", "/debug/pprof", sa, true},
      {"GET", "/metricsx", sa, false},
      // The default discovery roles: any authenticated user, not anonymous.
      {"GET", "/api", "bob", true},
      {"GET", "/apis/kappctrl.k14s.io/v1alpha1", "bob", true},
      {"GET", "/version", "bob", true},
      {"GET", "/api", "system:anonymous", false},
      // A RoleBinding grants in its namespace only, by group.
      {"GET", "/api/v1/namespaces/team/secrets/s", ci, true},
      {"DELETE", "/api/v1/namespaces/team/secrets/s", ci, true},
      {"GET", "/api/v1/namespaces/other/secrets/s", ci, false},
      {"GET", "/api/v1/secrets", ci, false},
      {"GET", "/api/v1/namespaces/team/secrets/s", sa, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " as " + c.user);
    EXPECT_EQ(z->Allows(Attrs(c.method, c.path, c.user)), c.allowed);
  }
}

TEST(RbacTest, BadManifestsAreErrors) {
  struct Case {
    std::string yaml, want;
  };
  // The wanted texts are fragments of the message. A ClusterRoleBinding that refers to a Role is
  // refused, as is a ServiceAccount subject without a namespace. None of the rows has an
  // apiVersion, so these errors depend on the kind alone.
  const std::vector<Case> cases = {
      {"kind: ClusterRole\nmetadata: {name: r}\nrules: [{verbs: get}]\n", "verbs is not a list"},
      {"kind: ClusterRole\nmetadata: {name: r}\nrules: [{resources: [x]}]\n", "without verbs"},
      {"kind: ClusterRole\nrules: []\n", "no metadata.name"},
      {"kind: Role\nmetadata: {name: r}\nrules: []\n", "no metadata.namespace"},
      {"kind: ClusterRoleBinding\nmetadata: {name: b}\nroleRef: {kind: Role, name: r}\n",
       "roleRef names no ClusterRole or Role"},
      {"kind: ClusterRoleBinding\nmetadata: {name: b}\nroleRef: {kind: ClusterRole, name: r}\n"
       "subjects: [{kind: ServiceAccount, name: s}]\n",
       "a subject that is not"},
      {"kind: ClusterRole\nmetadata: {name: r}\naggregationRule: {}\n", "aggregationRule"},
      {"kind: [unclosed\n", "x.yaml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // The second argument names the source of the YAML; the last row checks that this name shows
    // up in a parse error.
    auto z = Authorizer::FromYAML(c.yaml, "x.yaml");
    // Reading error() needs a failed result, so a manifest that is wrongly accepted ends the test
    // here.
    ASSERT_FALSE(z.has_value());
    EXPECT_NE(z.error().Text().find(c.want), std::string::npos) << z.error().Text();
  }
  // A file that can't be opened must fail the load rather than count as having no roles. The
  // message is compared whole, with the path in it.
  auto missing = Authorizer::FromFiles({"/nonexistent/roles.yaml"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "reading /nonexistent/roles.yaml: cannot open it");
}

}  // namespace
}  // namespace kubestub
