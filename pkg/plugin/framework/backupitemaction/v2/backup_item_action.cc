#include "pkg/plugin/framework/backupitemaction/v2/backup_item_action.h"

#include "pkg/plugin/framework/common/rpc_errors.h"
#include "pkg/plugin/framework/item_codec.h"
#include "pkg/plugin/framework/wire_convert.h"

namespace pkg::plugin::framework::backupitemaction::v2 {

namespace errors = platform::errors;
using BIA = orvanta::backupitemaction::v2::BackupItemAction;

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
    grpc::CallbackServerContext* ctx, const ::v2::BackupItemActionAppliesToRequest* req,
    ::v2::BackupItemActionAppliesToResponse* resp) {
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
    grpc::CallbackServerContext* ctx, const ::v2::ExecuteRequest* req,
    ::v2::ExecuteResponse* resp) {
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
    resp->set_operationid(out->OperationID);
    AppendIdentifiers(out->PostOperationItems, resp->mutable_postoperationitems());
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* BackupItemActionGRPCServer::Progress(
    grpc::CallbackServerContext* ctx, const ::v2::BackupItemActionProgressRequest* req,
    ::v2::BackupItemActionProgressResponse* resp) {
  return common::RunUnary(ctx, [=, this]() __attribute__((noinline))->grpc::Status {
    auto impl = getImpl(req->plugin());
    if (!impl) return common::NewGRPCError(impl.error());
    auto backup = DecodeBackup(req->backup());
    if (!backup) return common::NewGRPCError(errors::WithStack(backup.error()));
    auto progress = (*impl)->Progress(req->operationid(), *backup);
    if (!progress) return common::NewGRPCError(progress.error());
    ToProto(*progress, resp->mutable_progress());
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* BackupItemActionGRPCServer::Cancel(
    grpc::CallbackServerContext* ctx, const ::v2::BackupItemActionCancelRequest* req,
    google::protobuf::Empty*) {
  return common::RunUnary(ctx, [=, this]() __attribute__((noinline))->grpc::Status {
    auto impl = getImpl(req->plugin());
    if (!impl) return common::NewGRPCError(impl.error());
    auto backup = DecodeBackup(req->backup());
    if (!backup) return common::NewGRPCError(errors::WithStack(backup.error()));
    if (auto st = (*impl)->Cancel(req->operationid(), *backup); !st) {
      return common::NewGRPCError(st.error());
    }
    return grpc::Status::OK;
  });
}

}  // namespace pkg::plugin::framework::backupitemaction::v2
