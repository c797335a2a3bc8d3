// The name of a kind in one group version, as the API's paths and objects
// spell it.
#pragma once

#include <string>

namespace platform::kube {

struct GroupVersionKind {
  std::string Group;    // "" for core
  std::string Version;  // "v1", "v1alpha1"
  std::string Kind;     // "App", "ConfigMap"
  // "v1" or "group/version".
  std::string GroupVersion() const { return Group.empty() ? Version : Group + "/" + Version; }
  bool operator==(const GroupVersionKind&) const = default;
};

}  // namespace platform::kube
