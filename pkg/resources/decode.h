// The typed re-encoding: decoding a Kubernetes object's JSON into the record
// of its kind, and encoding a record back.
//
// Decode<T> works for Namespace, App, AppList, PackageInstall, ConfigMap,
// VolumeSnapshot and Backup. It follows the JSON type rules of Kubernetes'
// own records:
//   - keys the shape does not define are skipped; keys compare exactly;
//   - JSON null leaves a field empty (a null element of a list or map is the
//     element's empty value);
//   - a value of the wrong JSON type fails the whole decoding with
//     `json: cannot unmarshal <kind> into Go struct field <Struct>.<path> of
//     type <type>`; a time, duration or quantity text that does not parse fails
//     with `json: invalid value for Go struct field <Struct>.<path> of type
//     <type>: <cause>`. No record is produced on failure.
// Errors are plain (no stack): the caller wraps them with its own context.
//
// Encode (declared with each record) writes exactly the shape's fields:
// optional fields only when non-empty, "always" fields always (an unset time
// as null, a never-set always-list as null), and fields that mirror a Go
// pointer (std::optional members) whenever they are set, even to an empty
// value. Times, durations and quantities come out in their written-back forms.
// Encoding cannot fail. The encoded object allocates from `sp` when one is
// given (a monotonic resource makes encoding several times cheaper).
#pragma once

#include <boost/json.hpp>

#include "platform/errors/errors.h"

namespace pkg::resources {

template <class T>
platform::errors::Result<T> Decode(const boost::json::value& v);
template <class T>
platform::errors::Result<T> Decode(const boost::json::object& o);

}  // namespace pkg::resources
