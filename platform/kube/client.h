// A small Kubernetes API client: configuration discovery (in-cluster and
// kubeconfig, as the standard Go client does it), verified HTTPS
// (http_client.h), lazy discovery of kinds to resources, typed get and a streaming
// list. Safe for concurrent use by many threads; creating a client sends no
// request.
#pragma once

#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/kube/config.h"

namespace platform::kube {

struct GroupVersionKind {
  std::string Group;    // "" for core
  std::string Version;  // "v1", "v1alpha1"
  std::string Kind;     // "App", "ConfigMap"
  // "v1" or "group/version".
  std::string GroupVersion() const;
  bool operator==(const GroupVersionKind&) const = default;
};

// A failure the API server reported with a Status object (or an HTTP error
// without one). Text() is the Status message, e.g.
// `apps.kappctrl.k14s.io "x" not found`.
class APIStatusError : public errors::ErrorNode {
 public:
  APIStatusError(std::string message, std::string reason, int code)
      : message_(std::move(message)), reason_(std::move(reason)), code_(code) {}
  std::string Text() const override { return message_; }
  const std::string& Reason() const { return reason_; }  // "NotFound", "Forbidden", ...
  int Code() const { return code_; }                      // HTTP status code

 private:
  std::string message_, reason_;
  int code_;
};

// True when err (or a cause) is an API error with reason NotFound (or, with
// no known reason, code 404).
bool IsNotFound(const errors::Error& err);

// The server does not serve the kind in that group version:
// `no matches for kind "App" in version "kappctrl.k14s.io/v1alpha1"`.
class NoKindMatchError : public errors::ErrorNode {
 public:
  explicit NoKindMatchError(GroupVersionKind gvk) : gvk_(std::move(gvk)) {}
  std::string Text() const override;
  const GroupVersionKind& GVK() const { return gvk_; }

 private:
  GroupVersionKind gvk_;
};

bool IsNoMatch(const errors::Error& err);

// Runs configuration discovery from the environment; see config.h, which
// defines Config (credentials never appear in errors or logs).
errors::Result<std::shared_ptr<const Config>> DiscoverConfig();

// The group versions the client knows (registration order kept).
class Scheme {
 public:
  // Fails only for an empty version. Adding a group version twice is harmless.
  errors::Status AddGroupVersion(std::string group, std::string version);
  bool Has(std::string_view group, std::string_view version) const;
  // In registration order, as "v1" or "group/version".
  std::vector<std::string> GroupVersions() const;

 private:
  std::vector<std::pair<std::string, std::string>> gvs_;
};

class Client {
 public:
  // Checks the TLS material and credentials; sends no request. A server that
  // is down is noticed by the first read.
  static errors::Result<std::shared_ptr<Client>> New(std::shared_ptr<const Config> config,
                                                     std::shared_ptr<const Scheme> scheme);
  ~Client();

  const std::shared_ptr<const Config>& ClientConfig() const;

  // GET one namespaced object (ns is ignored for a cluster-scoped kind).
  // NotFound and other API failures come back as APIStatusError; transport
  // failures name the host and the cause. A group version that is not in the
  // scheme fails before any request.
  errors::Result<boost::json::object> Get(const GroupVersionKind& gvk, std::string_view ns,
                                          std::string_view name);

  // LIST all objects of a kind in all namespaces (ns empty) or one namespace,
  // no paging. Each element of "items" is handed to onItem as soon as it has
  // arrived and been parsed, in the server's order; the reference is valid
  // only during the call, and so is a plain copy (it shares the item's
  // memory, which the next item reuses): keep one as
  // boost::json::object(item, boost::json::storage_ptr()). Memory does not
  // grow with the list. Items of built-in lists, which
  // the server sends without kind and apiVersion, get them filled in. An
  // error from onItem stops the list and is returned as it is. The whole
  // body is still checked: a malformed or truncated list is an error, so a
  // caller that has found what it wants should keep returning success rather
  // than stop early if it relies on the list being complete.
  errors::Status List(const GroupVersionKind& gvk, std::string_view ns,
                      const std::function<errors::Status(const boost::json::object& item)>& onItem);

 private:
  Client() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::kube
