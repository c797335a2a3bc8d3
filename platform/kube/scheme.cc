/*
 * Keeps group versions as a list of pairs, searched linearly, so registration order needs no extra
 * bookkeeping.
 */
#include "platform/kube/scheme.h"

#include <algorithm>

#include "platform/kube/internal.h"

namespace platform::kube {

using errors::Fail;

errors::Status Scheme::AddGroupVersion(std::string group, std::string version) {
  if (version.empty()) return Fail(Plain("version must not be empty"));
  // Has must look at both strings before they are moved from.
  if (!Has(group, version)) gvs_.emplace_back(std::move(group), std::move(version));
  return {};
}

bool Scheme::Has(std::string_view group, std::string_view version) const {
  return std::any_of(gvs_.begin(), gvs_.end(),
                     [&](const auto& gv) { return gv.first == group && gv.second == version; });
}

std::vector<std::string> Scheme::GroupVersions() const {
  std::vector<std::string> out;
  // The core group's name is empty: ("", "v1") gives "v1", while ("apps", "v1") gives "apps/v1".
  for (const auto& [g, v] : gvs_) out.push_back(g.empty() ? v : g + "/" + v);
  return out;
}

}  // namespace platform::kube
