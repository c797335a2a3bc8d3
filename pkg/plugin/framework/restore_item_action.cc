#include "pkg/plugin/framework/restore_item_action.h"

#include "pkg/plugin/framework/common/rpc_errors.h"
#include "pkg/plugin/framework/item_codec.h"
#include "pkg/plugin/framework/wire_convert.h"

namespace pkg::plugin::framework {

namespace errors = platform::errors;
using RIA = orvanta::restoreitemaction::v1::RestoreItemAction;

// Out of line so that the "is not" error's stack starts here.
[[gnu::noinline]] errors::Result<std::shared_ptr<RIA>> RestoreItemActionGRPCServer::getImpl(
    const std::string& name) {
  auto h = mux_->GetHandler(name);
  if (!h) return errors::Fail(h.error());
  auto impl = std::dynamic_pointer_cast<RIA>(*h);
  if (!impl)
    return errors::Fail(errors::New("%s is not a restore item action", PluginTypeName(**h)));
  return impl;
}

grpc::ServerUnaryReactor* RestoreItemActionGRPCServer::AppliesTo(
    grpc::CallbackServerContext* ctx, const ::generated::RestoreItemActionAppliesToRequest* req,
    ::generated::RestoreItemActionAppliesToResponse* resp) {
  return common::RunUnary(ctx, [=, this]() __attribute__((noinline))->grpc::Status {
    auto impl = getImpl(req->plugin());
    if (!impl) return common::NewGRPCError(impl.error());
    auto sel = (*impl)->AppliesTo();
    if (!sel) return common::NewGRPCError(sel.error());
    ToProto(*sel, resp->mutable_resourceselector());
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* RestoreItemActionGRPCServer::Execute(
    grpc::CallbackServerContext* ctx, const ::generated::RestoreItemActionExecuteRequest* req,
    ::generated::RestoreItemActionExecuteResponse* resp) {
  return common::RunUnary(ctx, [=, this]() __attribute__((noinline))->grpc::Status {
    auto impl = getImpl(req->plugin());
    if (!impl) return common::NewGRPCError(impl.error());

    auto item = DecodeItem(req->item());
    if (!item) return common::NewGRPCError(errors::WithStack(item.error()));
    auto itemFromBackup = DecodeItem(req->itemfrombackup());
    if (!itemFromBackup) return common::NewGRPCError(errors::WithStack(itemFromBackup.error()));
    auto restore = DecodeRestore(req->restore());
    if (!restore) return common::NewGRPCError(errors::WithStack(restore.error()));

    orvanta::RestoreItemActionExecuteInput input{std::move(*item), std::move(*itemFromBackup),
                                                 std::move(*restore)};
    auto out = (*impl)->Execute(input);
    if (!out) return common::NewGRPCError(out.error());

    if (out->UpdatedItem) {
      auto encoded = EncodeItem(std::move(*out->UpdatedItem));
      if (!encoded) return common::NewGRPCError(errors::WithStack(encoded.error()));
      resp->set_item(std::move(*encoded));
    } else {
      resp->set_item(req->item());
    }
    AppendIdentifiers(out->AdditionalItems, resp->mutable_additionalitems());
    resp->set_skiprestore(out->SkipRestore);
    return grpc::Status::OK;
  });
}

}  // namespace pkg::plugin::framework
