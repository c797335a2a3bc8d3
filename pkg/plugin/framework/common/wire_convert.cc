/*
 * Copies action records into protobuf messages, and resource identifiers back into records. The
 * caller owns the destination message: single fields are overwritten, but lists are appended to,
 * so a message that is filled twice keeps its earlier entries.
 */
#include "pkg/plugin/framework/common/wire_convert.h"

#include <typeinfo>

#include "platform/fmt/fmt.h"

namespace pkg::plugin::framework::common {

namespace {
void copyStrings(const std::vector<std::string>& in,
                 google::protobuf::RepeatedPtrField<std::string>* out) {
  out->Reserve(static_cast<int>(in.size()));
  for (const auto& s : in) out->Add()->assign(s);
}
}  // namespace

void ToProto(const orvanta::ResourceSelector& in, generated::ResourceSelector* out) {
  copyStrings(in.IncludedNamespaces, out->mutable_includednamespaces());
  copyStrings(in.ExcludedNamespaces, out->mutable_excludednamespaces());
  copyStrings(in.IncludedResources, out->mutable_includedresources());
  copyStrings(in.ExcludedResources, out->mutable_excludedresources());
  out->set_selector(in.LabelSelector);
}

void ToProto(const orvanta::ResourceIdentifier& in, generated::ResourceIdentifier* out) {
  out->set_group(in.Group);
  out->set_resource(in.Resource);
  out->set_namespace_(in.Namespace);
  out->set_name(in.Name);
}

void ToProto(const orvanta::Time& in, google::protobuf::Timestamp* out) {
  out->set_seconds(in.seconds);
  out->set_nanos(in.nanos);
}

void ToProto(const orvanta::OperationProgress& in, generated::OperationProgress* out) {
  out->set_completed(in.Completed);
  out->set_err(in.Err);
  out->set_ncompleted(in.NCompleted);
  out->set_ntotal(in.NTotal);
  out->set_operationunits(in.OperationUnits);
  out->set_description(in.Description);
  // Calling mutable_started creates the submessage, so the field is present even if every value
  // written is zero.
  ToProto(in.Started, out->mutable_started());
  ToProto(in.Updated, out->mutable_updated());
}

void AppendIdentifiers(const std::vector<orvanta::ResourceIdentifier>& in,
                       google::protobuf::RepeatedPtrField<generated::ResourceIdentifier>* out) {
  // Reserve takes the wanted total, not the number to add: with 2 entries present and 3 coming it
  // asks for 5.
  out->Reserve(out->size() + static_cast<int>(in.size()));
  for (const auto& id : in) ToProto(id, out->Add());
}

std::string PluginTypeName(const orvanta::Plugin& p) {
  // typeid on a reference to a polymorphic class gives the object's real type, not the Plugin
  // base.
  return platform::fmt::detail::TypeName(typeid(p));
}

orvanta::ResourceIdentifier FromProto(const generated::ResourceIdentifier& in) {
  // Values are matched by position, so they must stay in the order of the struct's fields.
  return orvanta::ResourceIdentifier{in.group(), in.resource(), in.namespace_(), in.name()};
}

void DurationToProto(int64_t nanoseconds, google::protobuf::Duration* out) {
  // C++ division truncates toward zero and % keeps the dividend's sign.
  out->set_seconds(nanoseconds / 1'000'000'000);
  // The remainder is always below 10^9 in size, so it fits in 32 bits. For -250000000 the seconds
  // are 0 and the nanos alone carry the sign.
  out->set_nanos(static_cast<int32_t>(nanoseconds % 1'000'000'000));
}

}  // namespace pkg::plugin::framework::common
