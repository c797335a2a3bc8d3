// The core ConfigMap shape (v1): only its identity is read, so the shape is
// the metadata alone.
#pragma once

#include <boost/json.hpp>
#include <string>

#include "pkg/resources/decode.h"
#include "pkg/resources/object_meta.h"

namespace pkg::resources {

struct ConfigMap {
  std::string APIVersion;
  std::string Kind;
  ObjectMeta Metadata;  // always
};

boost::json::object Encode(const ConfigMap& cm, boost::json::storage_ptr sp = {});

}  // namespace pkg::resources
