// The core Namespace shape (v1), the item of the namespace backup action.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "pkg/resources/decode.h"
#include "pkg/resources/object_meta.h"

namespace pkg::resources {

struct NamespaceSpec {
  std::vector<std::string> Finalizers;
};

struct NamespaceCondition {
  std::string Type;                         // always
  std::string Status;                       // always
  pkg::resources::Time LastTransitionTime;  // always; null when unset
  std::string Reason;
  std::string Message;
};

struct NamespaceStatus {
  std::string Phase;
  std::vector<NamespaceCondition> Conditions;
};

struct Namespace {
  std::string APIVersion;
  std::string Kind;
  ObjectMeta Metadata;     // always
  NamespaceSpec Spec;      // always
  NamespaceStatus Status;  // always
};

boost::json::object Encode(const Namespace& ns, boost::json::storage_ptr sp = {});

}  // namespace pkg::resources
