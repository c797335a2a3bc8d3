// Field-by-field copies between the action records and the shared wire
// messages, used by every plugin service. Lists keep their order; times
// always become timestamps (the zero time is seconds -62135596800), so a
// reply never leaves them out.
#pragma once

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/repeated_field.h>
#include <google/protobuf/timestamp.pb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Shared.pb.h"
#include "pkg/plugin/orvanta/shared.h"

namespace pkg::plugin::framework::common {

void ToProto(const orvanta::ResourceSelector& in, generated::ResourceSelector* out);
void ToProto(const orvanta::ResourceIdentifier& in, generated::ResourceIdentifier* out);
void ToProto(const orvanta::OperationProgress& in, generated::OperationProgress* out);
void ToProto(const orvanta::Time& in, google::protobuf::Timestamp* out);

void AppendIdentifiers(const std::vector<orvanta::ResourceIdentifier>& in,
                       google::protobuf::RepeatedPtrField<generated::ResourceIdentifier>* out);

// The dynamic type's name of a plugin object, for "%T is not a ..." errors.
std::string PluginTypeName(const orvanta::Plugin& p);

orvanta::ResourceIdentifier FromProto(const generated::ResourceIdentifier& in);

// Seconds are the nanoseconds divided by 10^9, truncated toward zero; nanos
// the remainder, with the sign of the input (-1.5s is -1 s, -500000000 ns).
void DurationToProto(int64_t nanoseconds, google::protobuf::Duration* out);

}  // namespace pkg::plugin::framework::common
