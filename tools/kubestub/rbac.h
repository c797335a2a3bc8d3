// Role-based access control for the API stand-in, decided as the API
// server's RBAC authorizer decides it, from the ClusterRoles, Roles,
// ClusterRoleBindings and RoleBindings of YAML files (the manifests an
// operator applies; any number of documents per file, other kinds skipped).
//
// What a request is (RequestAttributes), as the API server reads its path:
//   /api/v1/<resource>[/<name>], /apis/<g>/<v>/<resource>[/<name>] and the
//   same below namespaces/<ns>/ are resource requests; a GET with a name is
//   "get", without one "list" (the stand-in serves no watches);
//   /api/v1/namespaces/<ns> is "get" of resource "namespaces", name and
//   namespace <ns>; every other path (/api, /apis, /api/v1, /apis/<g>/<v>,
//   /version, …) is a non-resource request, verb "get".
//
// Besides what the files grant, every authenticated user gets what a
// cluster's default roles give all of them: system:discovery and
// system:public-info-viewer (GET of /api, /api/*, /apis, /apis/*,
// /openapi, /openapi/*, /healthz, /livez, /readyz, /version, /version/).
// The users' groups are what the API server gives them by name alone:
// system:authenticated for all; system:serviceaccounts and
// system:serviceaccounts:<ns> for "system:serviceaccount:<ns>:<name>".
//
// ForbiddenMessage is the API server's text for a refused request, e.g.
//   secrets "s" is forbidden: User "u" cannot get resource "secrets" in API
//   group "" in the namespace "ns"
//   apps.kappctrl.k14s.io is forbidden: User "u" cannot list resource "apps"
//   in API group "kappctrl.k14s.io" at the cluster scope
//   forbidden: User "u" cannot get path "/metrics"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace kubestub {

struct RequestAttributes {
  std::string User;
  std::string Verb;
  bool ResourceRequest = false;
  std::string Path;  // the request's path, for non-resource requests
  std::string Group, Resource, Subresource, Namespace, Name;
};

// method is the HTTP method (GET: get or list; others as the API server
// names them: create, update, patch, delete); segments are the path's
// non-empty segments, percent-decoded, as the stand-in routes it.
RequestAttributes AttributesOf(std::string_view method, std::string_view path,
                               const std::vector<std::string>& segments, std::string_view user);

// "<resource>.<group>", or the resource alone for the core group.
std::string QualifiedResource(const RequestAttributes& a);

std::string ForbiddenMessage(const RequestAttributes& a);

class Authorizer {
 public:
  // Reads every file; an unreadable file, YAML that does not parse, or a
  // role or binding missing what it needs is an error naming the file.
  static platform::errors::Result<Authorizer> FromFiles(const std::vector<std::string>& paths);
  // The same from one text; source names it in errors.
  static platform::errors::Result<Authorizer> FromYAML(std::string_view text,
                                                       std::string_view source = "<yaml>");

  bool Allows(const RequestAttributes& a) const;

  struct Rule {
    std::vector<std::string> Verbs, APIGroups, Resources, ResourceNames, NonResourceURLs;
  };
  struct Subject {
    std::string Kind, Name, Namespace;
  };

 private:
  struct Role {
    std::string Kind, Namespace, Name;  // Namespace: a Role's
    std::vector<Rule> Rules;
  };
  struct Binding {
    std::string Namespace;  // empty: a ClusterRoleBinding
    std::string RoleKind, RoleName;
    std::vector<Subject> Subjects;
  };
  platform::errors::Status add(std::string_view text, std::string_view source);
  const Role* findRole(const Binding& b) const;

  std::vector<Role> roles_;
  std::vector<Binding> bindings_;
};

}  // namespace kubestub
