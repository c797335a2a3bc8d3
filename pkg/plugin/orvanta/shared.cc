/*
 * Turns an item's identifier into text, a versioned resource or an independent copy. Formatted
 * output goes through String(), so it leaves out the namespace and name.
 */
#include "pkg/plugin/orvanta/shared.h"

#include "platform/fmt/fmt.h"

namespace pkg::plugin::orvanta {

std::string ResourceIdentifier::String() const {
  if (Group.empty()) return Resource;
  std::string s;
  s.reserve(Resource.size() + 1 + Group.size());
  s.append(Resource).push_back('.');
  s.append(Group);
  return s;
}

// An identifier with only Namespace or Name set still counts as empty.
bool ResourceIdentifier::Empty() const { return Group.empty() && Resource.empty(); }

GroupVersionResource ResourceIdentifier::WithVersion(std::string version) const {
  return GroupVersionResource{Group, std::move(version), Resource};
}

std::unique_ptr<ResourceIdentifier> ResourceIdentifier::DeepCopy() const {
  auto out = std::make_unique<ResourceIdentifier>();
  DeepCopyInto(*out);
  return out;
}

// DeepCopy relies on this list: a field added to the struct but not here would be missing from
// copies.
void ResourceIdentifier::DeepCopyInto(ResourceIdentifier& out) const {
  out.Group = Group;
  out.Resource = Resource;
  out.Namespace = Namespace;
  out.Name = Name;
}

void FormatValue(std::string& out, char verb, bool plus, const ResourceIdentifier& id) {
  // Identifiers read as their group/resource pair in every verb, %+v included.
  platform::fmt::FormatValue(out, verb, plus, id.String());
}

}  // namespace pkg::plugin::orvanta
