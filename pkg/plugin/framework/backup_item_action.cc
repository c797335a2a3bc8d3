#include "pkg/plugin/framework/backup_item_action.h"

#include "pkg/plugin/framework/common/rpc_errors.h"
#include "pkg/plugin/framework/item_codec.h"
#include "pkg/plugin/framework/wire_convert.h"

namespace pkg::plugin::framework {

namespace errors = platform::errors;
using BIA = orvanta::backupitemaction::v1::BackupItemAction;

[[gnu::noinline]] errors::Result<std::shared_ptr<BIA>> BackupItemActionGRPCServer::getImpl(
    const std::string& name) {
  auto h = mux_->GetHandler(name);
  if (!h) return errors::Fail(h.error());
  auto impl = std::dynamic_pointer_cast<BIA>(*h);
  if (!impl)
    return errors::Fail(errors::New("%s is not a backup item action", PluginTypeName(**h)));
  return impl;
}

grpc::ServerUnaryReactor* BackupItemActionGRPCServer::AppliesTo(
    grpc::CallbackServerContext* ctx, const ::generated::BackupItemActionAppliesToRequest* req,
    ::generated::BackupItemActionAppliesToResponse* resp) {
  return common::RunUnary(ctx, [=, this]() __attribute__((noinline))->grpc::Status {
    auto impl = getImpl(req->plugin());
    if (!impl) return common::NewGRPCError(impl.error());
    auto sel = (*impl)->AppliesTo();
    if (!sel) return common::NewGRPCError(sel.error());
    ToProto(*sel, resp->mutable_resourceselector());
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* BackupItemActionGRPCServer::Execute(
    grpc::CallbackServerContext* ctx, const ::generated::ExecuteRequest* req,
    ::generated::ExecuteResponse* resp) {
  return common::RunUnary(ctx, [=, this]() __attribute__((noinline))->grpc::Status {
    auto impl = getImpl(req->plugin());
    if (!impl) return common::NewGRPCError(impl.error());

    auto item = DecodeItem(req->item());
    if (!item) return common::NewGRPCError(errors::WithStack(item.error()));
    auto backup = DecodeBackup(req->backup());
    if (!backup) return common::NewGRPCError(errors::WithStack(backup.error()));

    auto out = (*impl)->Execute(*item, *backup);
    if (!out) return common::NewGRPCError(out.error());

    if (out->UpdatedItem) {
      auto encoded = EncodeItem(std::move(*out->UpdatedItem));
      if (!encoded) return common::NewGRPCError(errors::WithStack(encoded.error()));
      resp->set_item(std::move(*encoded));
    } else {
      resp->set_item(req->item());
    }
    AppendIdentifiers(out->AdditionalItems, resp->mutable_additionalitems());
    return grpc::Status::OK;
  });
}

}  // namespace pkg::plugin::framework
