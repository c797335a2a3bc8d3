#include "pkg/plugin/framework/restoreitemaction/v2/restore_item_action.h"

#include "pkg/plugin/framework/common/rpc_errors.h"
#include "pkg/plugin/framework/item_codec.h"
#include "pkg/plugin/framework/wire_convert.h"

namespace pkg::plugin::framework::restoreitemaction::v2 {

namespace errors = platform::errors;
using RIA = orvanta::restoreitemaction::v2::RestoreItemAction;

[[gnu::noinline]] errors::Result<std::shared_ptr<RIA>> RestoreItemActionGRPCServer::getImpl(
    const std::string& name) {
  auto h = mux_->GetHandler(name);
  if (!h) return errors::Fail(h.error());
  auto impl = std::dynamic_pointer_cast<RIA>(*h);
  if (!impl)
    return errors::Fail(errors::New("%s is not a restore item action (v2)", PluginTypeName(**h)));
  return impl;
}

grpc::ServerUnaryReactor* RestoreItemActionGRPCServer::AppliesTo(
    grpc::CallbackServerContext* ctx, const ::v2::RestoreItemActionAppliesToRequest* req,
    ::v2::RestoreItemActionAppliesToResponse* resp) {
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
    grpc::CallbackServerContext* ctx, const ::v2::RestoreItemActionExecuteRequest* req,
    ::v2::RestoreItemActionExecuteResponse* resp) {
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
    resp->set_operationid(out->OperationID);
    resp->set_waitforadditionalitems(out->WaitForAdditionalItems);
    DurationToProto(out->AdditionalItemsReadyTimeout, resp->mutable_additionalitemsreadytimeout());
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* RestoreItemActionGRPCServer::Progress(
    grpc::CallbackServerContext* ctx, const ::v2::RestoreItemActionProgressRequest* req,
    ::v2::RestoreItemActionProgressResponse* resp) {
  return common::RunUnary(ctx, [=, this]() __attribute__((noinline))->grpc::Status {
    auto impl = getImpl(req->plugin());
    if (!impl) return common::NewGRPCError(impl.error());
    auto restore = DecodeRestore(req->restore());
    if (!restore) return common::NewGRPCError(errors::WithStack(restore.error()));
    auto progress = (*impl)->Progress(req->operationid(), *restore);
    if (!progress) return common::NewGRPCError(progress.error());
    ToProto(*progress, resp->mutable_progress());
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* RestoreItemActionGRPCServer::Cancel(
    grpc::CallbackServerContext* ctx, const ::v2::RestoreItemActionCancelRequest* req,
    google::protobuf::Empty*) {
  return common::RunUnary(ctx, [=, this]() __attribute__((noinline))->grpc::Status {
    auto impl = getImpl(req->plugin());
    if (!impl) return common::NewGRPCError(impl.error());
    auto restore = DecodeRestore(req->restore());
    if (!restore) return common::NewGRPCError(errors::WithStack(restore.error()));
    if (auto st = (*impl)->Cancel(req->operationid(), *restore); !st) {
      return common::NewGRPCError(st.error());
    }
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* RestoreItemActionGRPCServer::AreAdditionalItemsReady(
    grpc::CallbackServerContext* ctx, const ::v2::RestoreItemActionItemsReadyRequest* req,
    ::v2::RestoreItemActionItemsReadyResponse* resp) {
  return common::RunUnary(ctx, [=, this]() __attribute__((noinline))->grpc::Status {
    auto impl = getImpl(req->plugin());
    if (!impl) return common::NewGRPCError(impl.error());
    auto restore = DecodeRestore(req->restore());
    if (!restore) return common::NewGRPCError(errors::WithStack(restore.error()));
    std::vector<orvanta::ResourceIdentifier> items;
    items.reserve(req->additionalitems_size());
    for (const auto& id : req->additionalitems()) items.push_back(FromProto(id));
    auto ready = (*impl)->AreAdditionalItemsReady(items, *restore);
    if (!ready) return common::NewGRPCError(ready.error());
    resp->set_ready(*ready);
    return grpc::Status::OK;
  });
}

}  // namespace pkg::plugin::framework::restoreitemaction::v2
