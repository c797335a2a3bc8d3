// The group versions a cluster client may read. The client refuses a kind
// whose group version is not in its scheme before sending anything.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::kube {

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

}  // namespace platform::kube
