// The part of Orvanta's Backup resource (orvanta.io/v1) that the actions
// read: the namespace patterns of its spec.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "pkg/resources/decode.h"
#include "pkg/resources/object_meta.h"

namespace pkg::resources {

struct BackupSpec {
  std::vector<std::string> IncludedNamespaces;
  std::vector<std::string> ExcludedNamespaces;
};

struct Backup {
  std::string APIVersion;
  std::string Kind;
  ObjectMeta Metadata;  // always
  BackupSpec Spec;      // always
};

boost::json::object Encode(const Backup& b, boost::json::storage_ptr sp = {});

}  // namespace pkg::resources
