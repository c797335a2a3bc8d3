// The errors the cluster client gives for what the API server answered, and
// the tests callers make on them. A transport failure is none of these.
#pragma once

#include <string>
#include <utility>

#include "platform/errors/errors.h"
#include "platform/kube/gvk.h"

namespace platform::kube {

// A failure the API server reported with a Status object (or an HTTP error
// without one). Text() is the Status message, e.g.
// `apps.kappctrl.k14s.io "x" not found`.
class APIStatusError : public errors::ErrorNode {
 public:
  APIStatusError(std::string message, std::string reason, int code)
      : message_(std::move(message)), reason_(std::move(reason)), code_(code) {}
  std::string Text() const override { return message_; }
  const std::string& Reason() const { return reason_; }  // "NotFound", "Forbidden", ...
  int Code() const { return code_; }                     // HTTP status code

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

}  // namespace platform::kube
