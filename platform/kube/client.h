// A small Kubernetes API client over a Config (config.h; discovery.h finds
// one): verified HTTPS (http_client.h), lazy discovery of kinds to resources,
// typed get and a streaming list. What the server answers with an error
// comes back as the errors of api_errors.h. Safe for concurrent use by many
// threads; creating a client sends no request.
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
#include "platform/kube/gvk.h"
#include "platform/kube/scheme.h"

namespace platform::kube {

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
  //
  // A list whose body is cut (reset, closed, or silent for the idle bound)
  // is read again from the start (http_client.h): when items had been
  // handed on, onRestart is called first and the caller drops whatever it
  // gathered from them; the items then come again from the first. Without onRestart a cut list
  // is read again only when no item had been handed on yet; otherwise the
  // cut is the error.
  using ItemFn = std::function<errors::Status(const boost::json::object& item)>;
  errors::Status List(const GroupVersionKind& gvk, std::string_view ns, const ItemFn& onItem,
                      const std::function<void()>& onRestart = nullptr);

 private:
  Client() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::kube
