/*
 * Decides whether a user may make an API request, from role and binding manifests. AttributesOf
 * turns a method and path into RequestAttributes, which Allows judges and ForbiddenMessage words
 * as a refusal. An Authorizer is filled through add, by FromFiles or FromYAML; after that Allows
 * only reads it. Roles and bindings are stored as read and joined by name at decision time, so a
 * binding may come before its role or sit in another file. Rules only grant: the first match
 * allows, and no match refuses.
 */
#include "tools/kubestub/rbac.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>

#include "platform/fmt/fmt.h"

namespace kubestub {
namespace {

namespace errors = platform::errors;
using platform::fmt::Quote;

bool Has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool VerbMatches(const Authorizer::Rule& r, std::string_view verb) {
  return Has(r.Verbs, "*") || Has(r.Verbs, verb);
}

// Verb, group, resource and name must all match within this one rule; partial matches in two rules
// do not add up. The core group is the empty string, so a rule must list "" or "*" to reach
// secrets.
bool ResourceRuleAllows(const Authorizer::Rule& r, const RequestAttributes& a) {
  if (!VerbMatches(r, a.Verb)) return false;
  if (!Has(r.APIGroups, "*") && !Has(r.APIGroups, a.Group)) return false;
  const std::string combined =
      a.Subresource.empty() ? a.Resource : a.Resource + "/" + a.Subresource;
  const bool resource = Has(r.Resources, "*") || Has(r.Resources, combined) ||
                        (!a.Subresource.empty() && Has(r.Resources, "*/" + a.Subresource));
  if (!resource) return false;
  // A list request has an empty Name, so a rule limited to certain names does not grant it unless
  // those names include "".
  return r.ResourceNames.empty() || Has(r.ResourceNames, a.Name);
}

bool NonResourceRuleAllows(const Authorizer::Rule& r, const RequestAttributes& a) {
  if (!VerbMatches(r, a.Verb)) return false;
  for (const auto& u : r.NonResourceURLs) {
    if (u == "*" || u == a.Path) return true;
    if (u.ends_with('*') && a.Path.starts_with(std::string_view(u).substr(0, u.size() - 1)))
      return true;
  }
  return false;
}

bool RuleAllows(const Authorizer::Rule& r, const RequestAttributes& a) {
  return a.ResourceRequest ? ResourceRuleAllows(r, a) : NonResourceRuleAllows(r, a);
}

// system:discovery and system:public-info-viewer, which every cluster binds
// to system:authenticated.
const Authorizer::Rule& DefaultDiscoveryRule() {
  // The values follow the order of Rule's fields: verbs, groups, resources, names, URLs. With the
  // middle three empty, the rule can match only non-resource requests.
  static const Authorizer::Rule rule{
      {"get"},
      {},
      {},
      {},
      {"/api", "/api/*", "/apis", "/apis/*", "/openapi", "/openapi/*", "/healthz", "/livez",
       "/readyz", "/version", "/version/"}};
  return rule;
}

// The groups the API server gives a user of this name.
std::vector<std::string> GroupsOf(std::string_view user) {
  if (user == "system:anonymous") return {"system:unauthenticated"};
  std::vector<std::string> groups = {"system:authenticated"};
  constexpr std::string_view sa = "system:serviceaccount:";
  if (user.starts_with(sa)) {
    std::string_view rest = user.substr(sa.size());
    // "system:serviceaccount:ns:app" leaves "ns:app" here and adds the group
    // system:serviceaccounts:ns. Without that further colon the name gets an ordinary user's
    // groups.
    if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
      groups.push_back("system:serviceaccounts");
      groups.push_back("system:serviceaccounts:" + std::string(rest.substr(0, colon)));
    }
  }
  return groups;
}

// A ServiceAccount is compared by its full user name, so a User subject spelled that way matches
// the same requests. An unknown kind matches nobody.
bool SubjectMatches(const Authorizer::Subject& s, std::string_view user) {
  if (s.Kind == "User") return s.Name == user;
  if (s.Kind == "ServiceAccount")
    return user == "system:serviceaccount:" + s.Namespace + ":" + s.Name;
  if (s.Kind == "Group") return Has(GroupsOf(user), s.Name);
  return false;
}

// Reads an optional list: a missing or null field gives an empty one, while a single scalar or a
// nested entry is an error rather than being taken as empty.
errors::Result<std::vector<std::string>> Strings(const YAML::Node& n, std::string_view field,
                                                 std::string_view where) {
  std::vector<std::string> out;
  const YAML::Node v = n[std::string(field)];
  if (!v || v.IsNull()) return out;
  if (!v.IsSequence()) return errors::Fail(errors::New("%s: %s is not a list", where, field));
  for (const auto& e : v) {
    if (!e.IsScalar()) return errors::Fail(errors::New("%s: %s holds a non-string", where, field));
    out.push_back(e.as<std::string>());
  }
  return out;
}

std::string Scalar(const YAML::Node& n, std::string_view field) {
  const YAML::Node v = n[std::string(field)];
  return v && v.IsScalar() ? v.as<std::string>() : std::string();
}

}  // namespace

// GET of api, v1, namespaces, ns, pods, p gives Verb get, Namespace ns, Resource pods, Name p. A
// method outside the four listed counts as get. User and Path are set first because the early
// return for non-resource requests needs them.
RequestAttributes AttributesOf(std::string_view method, std::string_view path,
                               const std::vector<std::string>& seg, std::string_view user) {
  RequestAttributes a;
  a.User = std::string(user);
  a.Path = std::string(path);
  a.Verb = method == "POST"     ? "create"
           : method == "PUT"    ? "update"
           : method == "PATCH"  ? "patch"
           : method == "DELETE" ? "delete"
                                : "get";
  size_t at;
  // The minimum sizes leave at least one segment after the version, so parts[0] exists below.
  // Shorter discovery paths such as /api/v1 fall through to the non-resource return.
  if (seg.size() >= 3 && seg[0] == "api") {
    at = 2;
  } else if (seg.size() >= 4 && seg[0] == "apis") {
    a.Group = seg[1];
    at = 3;
  } else {
    return a;  // non-resource
  }
  std::vector<std::string> parts(seg.begin() + at, seg.end());
  if (parts[0] == "namespaces" && parts.size() > 1) {
    a.Namespace = parts[1];
    // namespaces/<ns>/<resource>/…; namespaces/<ns> and its own
    // subresources (namespaces/<ns>/status) name the namespace itself.
    if (parts.size() > 2 && parts[2] != "status" && parts[2] != "finalize")
      parts.erase(parts.begin(), parts.begin() + 2);
  }
  a.ResourceRequest = true;
  a.Resource = parts[0];
  if (parts.size() >= 2) a.Name = parts[1];
  if (parts.size() >= 3) a.Subresource = parts[2];
  if (a.Verb == "get" && a.Name.empty()) a.Verb = "list";
  return a;
}

std::string QualifiedResource(const RequestAttributes& a) {
  return a.Group.empty() ? a.Resource : a.Resource + "." + a.Group;
}

std::string ForbiddenMessage(const RequestAttributes& a) {
  if (!a.ResourceRequest) {
    return "forbidden: User " + Quote(a.User) + " cannot " + a.Verb + " path " + Quote(a.Path);
  }
  std::string resource = a.Subresource.empty() ? a.Resource : a.Resource + "/" + a.Subresource;
  std::string why =
      "User " + Quote(a.User) + " cannot " + a.Verb + " resource " + Quote(resource) +
      " in API group " + Quote(a.Group) +
      (a.Namespace.empty() ? " at the cluster scope" : " in the namespace " + Quote(a.Namespace));
  std::string qualified = QualifiedResource(a);
  return a.Name.empty() ? qualified + " is forbidden: " + why
                        : qualified + " " + Quote(a.Name) + " is forbidden: " + why;
}

errors::Result<Authorizer> Authorizer::FromFiles(const std::vector<std::string>& paths) {
  Authorizer z;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return errors::Fail(errors::New("reading %s: cannot open it", p));
    std::stringstream text;
    text << in.rdbuf();
    if (auto st = z.add(text.str(), p); !st) return errors::Fail(st.error());
  }
  return z;
}

errors::Result<Authorizer> Authorizer::FromYAML(std::string_view text, std::string_view source) {
  Authorizer z;
  if (auto st = z.add(text, source); !st) return errors::Fail(st.error());
  return z;
}

// Parses the whole text before using any of it, so a syntax error adds nothing. A later error can
// leave earlier documents stored; both callers then discard the object.
errors::Status Authorizer::add(std::string_view text, std::string_view source) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const std::exception& e) {
    return errors::Fail(errors::New("%s: %s", source, e.what()));
  }
  // yaml-cpp throws when, for example, a document is a bare scalar and is asked for a key; the
  // catch below turns that into an error naming the source.
  try {
    for (const auto& doc : docs) {
      if (!doc || doc.IsNull()) continue;
      const std::string kind = Scalar(doc, "kind");
      const YAML::Node md = doc["metadata"];
      const std::string name = md ? Scalar(md, "name") : "";
      const std::string ns = md ? Scalar(md, "namespace") : "";
      const std::string where = std::string(source) + ": " + kind + " " + Quote(name);
      if (kind == "ClusterRole" || kind == "Role") {
        if (name.empty()) return errors::Fail(errors::New("%s: no metadata.name", where));
        if (kind == "Role" && ns.empty())
          return errors::Fail(errors::New("%s: no metadata.namespace", where));
        if (doc["aggregationRule"])
          return errors::Fail(errors::New("%s: aggregationRule is not supported", where));
        Role role{kind, kind == "Role" ? ns : "", name, {}};
        const YAML::Node rules = doc["rules"];
        if (rules && !rules.IsNull() && !rules.IsSequence())
          return errors::Fail(errors::New("%s: rules is not a list", where));
        // Iterating a missing or null node runs zero times, so a role without rules is accepted
        // and grants nothing.
        for (const auto& r : rules) {
          Rule rule;
          for (auto [field, out] : {std::pair{"verbs", &rule.Verbs},
                                    {"apiGroups", &rule.APIGroups},
                                    {"resources", &rule.Resources},
                                    {"resourceNames", &rule.ResourceNames},
                                    {"nonResourceURLs", &rule.NonResourceURLs}}) {
            auto v = Strings(r, field, where);
            if (!v) return errors::Fail(v.error());
            *out = std::move(*v);
          }
          if (rule.Verbs.empty())
            return errors::Fail(errors::New("%s: a rule without verbs", where));
          role.Rules.push_back(std::move(rule));
        }
        roles_.push_back(std::move(role));
      } else if (kind == "ClusterRoleBinding" || kind == "RoleBinding") {
        if (kind == "RoleBinding" && ns.empty())
          return errors::Fail(errors::New("%s: no metadata.namespace", where));
        const YAML::Node ref = doc["roleRef"];
        Binding b{kind == "RoleBinding" ? ns : "",
                  ref ? Scalar(ref, "kind") : "",
                  ref ? Scalar(ref, "name") : "",
                  {}};
        // A ClusterRoleBinding cannot refer to a Role, which belongs to one namespace; a
        // RoleBinding may refer to either kind. Whether the role exists is settled later, by
        // findRole.
        if (b.RoleName.empty() || (b.RoleKind != "ClusterRole" && b.RoleKind != "Role") ||
            (b.RoleKind == "Role" && kind == "ClusterRoleBinding"))
          return errors::Fail(errors::New("%s: roleRef names no ClusterRole or Role", where));
        const YAML::Node subjects = doc["subjects"];
        if (subjects && !subjects.IsNull() && !subjects.IsSequence())
          return errors::Fail(errors::New("%s: subjects is not a list", where));
        for (const auto& s : subjects) {
          Subject sub{Scalar(s, "kind"), Scalar(s, "name"), Scalar(s, "namespace")};
          // A service account without a namespace takes the RoleBinding's. Under a
          // ClusterRoleBinding it stays empty and the next check refuses it.
          if (sub.Kind == "ServiceAccount" && sub.Namespace.empty()) sub.Namespace = b.Namespace;
          if (sub.Name.empty() ||
              (sub.Kind != "User" && sub.Kind != "Group" && sub.Kind != "ServiceAccount") ||
              (sub.Kind == "ServiceAccount" && sub.Namespace.empty()))
            return errors::Fail(
                errors::New("%s: a subject that is not a User, Group or "
                            "ServiceAccount with a name (and namespace)",
                            where));
          b.Subjects.push_back(std::move(sub));
        }
        bindings_.push_back(std::move(b));
      }
    }
  } catch (const std::exception& e) {
    return errors::Fail(errors::New("%s: %s", source, e.what()));
  }
  return {};
}

// Returns a pointer into roles_, valid while that vector is unchanged. Of two roles with the same
// identity the first one read wins.
const Authorizer::Role* Authorizer::findRole(const Binding& b) const {
  for (const auto& r : roles_) {
    if (r.Kind == b.RoleKind && r.Name == b.RoleName &&
        (b.RoleKind == "ClusterRole" || r.Namespace == b.Namespace))
      return &r;
  }
  return nullptr;
}

bool Authorizer::Allows(const RequestAttributes& a) const {
  if (a.User != "system:anonymous" && RuleAllows(DefaultDiscoveryRule(), a)) return true;
  // A cluster-scoped request has an empty Namespace, so only a ClusterRoleBinding can grant it.
  for (const auto& b : bindings_) {
    // A RoleBinding grants only within its namespace, and never a
    // non-resource URL.
    if (!b.Namespace.empty() && (!a.ResourceRequest || a.Namespace != b.Namespace)) continue;
    if (std::none_of(b.Subjects.begin(), b.Subjects.end(),
                     [&](const Subject& s) { return SubjectMatches(s, a.User); }))
      continue;
    const Role* role = findRole(b);
    if (!role) continue;  // a binding to a role that does not exist grants nothing
    for (const auto& r : role->Rules) {
      if (RuleAllows(r, a)) return true;
    }
  }
  return false;
}

}  // namespace kubestub
