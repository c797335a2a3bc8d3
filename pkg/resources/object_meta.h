// Object metadata shared by every resource shape: ObjectMeta with its owner
// references and managed-field entries, as Kubernetes writes them.
//
// Member names follow the Go API types; JSON keys are the usual camel-case
// ones ("ownerReferences", "managedFields"). std::optional members mirror Go
// pointers: they are written back whenever they were present, even when false
// or zero.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/resources/time.h"

namespace pkg::resources {

// Labels and annotations; ordered by key, as they are written.
using StringMap = std::map<std::string, std::string, std::less<>>;

struct OwnerReference {
  std::string APIVersion;  // always
  std::string Kind;        // always
  std::string Name;        // always
  std::string UID;         // always
  std::optional<bool> Controller;
  std::optional<bool> BlockOwnerDeletion;
};

struct ManagedFieldsEntry {
  std::string Manager;
  std::string Operation;
  std::string APIVersion;
  std::optional<pkg::resources::Time> Time;
  std::string FieldsType;
  std::optional<boost::json::value> FieldsV1;  // raw, carried as it came
  std::string Subresource;
};

struct ObjectMeta {
  std::string Name;
  std::string GenerateName;
  std::string Namespace;
  std::string SelfLink;
  std::string UID;
  std::string ResourceVersion;
  int64_t Generation = 0;
  pkg::resources::Time CreationTimestamp;  // always; null when unset
  std::optional<pkg::resources::Time> DeletionTimestamp;
  std::optional<int64_t> DeletionGracePeriodSeconds;
  StringMap Labels;
  StringMap Annotations;
  std::vector<OwnerReference> OwnerReferences;
  std::vector<std::string> Finalizers;
  std::vector<ManagedFieldsEntry> ManagedFields;
};

}  // namespace pkg::resources
