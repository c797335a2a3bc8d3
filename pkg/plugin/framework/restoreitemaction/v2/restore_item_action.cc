/*
 * Serves restore item actions whose work can be followed after Execute has answered. Execute's
 * reply carries an operation ID; Progress and Cancel receive an ID together with the restore, and
 * AreAdditionalItemsReady receives a list of items with it. The handlers store nothing between
 * calls, so the action must find its operation from the request's values alone. Each handler
 * decodes first, then calls the action, and fills the reply only on success.
 */
#include "pkg/plugin/framework/restoreitemaction/v2/restore_item_action.h"

#include "pkg/plugin/framework/common/item_codec.h"
#include "pkg/plugin/framework/common/rpc_errors.h"
#include "pkg/plugin/framework/common/wire_convert.h"

namespace pkg::plugin::framework::restoreitemaction::v2 {

namespace errors = platform::errors;

grpc::ServerUnaryReactor* RestoreItemActionGRPCServer::AppliesTo(
    grpc::CallbackServerContext* ctx, const ::v2::RestoreItemActionAppliesToRequest* req,
    ::v2::RestoreItemActionAppliesToResponse* resp) {
  return AppliesToMethod(ctx, req, resp);
}

grpc::ServerUnaryReactor* RestoreItemActionGRPCServer::Execute(
    grpc::CallbackServerContext* ctx, const ::v2::RestoreItemActionExecuteRequest* req,
    ::v2::RestoreItemActionExecuteResponse* resp) {
  return Unary(
      ctx, req->plugin(), [=](const auto& impl) __attribute__((noinline))->grpc::Status {
        auto input = common::DecodeRestoreInput(req->item(), req->itemfrombackup(), req->restore());
        // Decoding errors are given a stack here, while errors from the action are passed to
        // NewGRPCError as they come.
        if (!input) return common::NewGRPCError(errors::WithStack(input.error()));
        auto out = impl->Execute(*input);
        if (!out) return common::NewGRPCError(out.error());

        // Done before resp is touched, as this is the last step whose failure is checked.
        // UpdatedItem is moved out and must not be used below.
        auto replyItem = common::ReplyItem(std::move(out->UpdatedItem), req->item());
        if (!replyItem) return common::NewGRPCError(errors::WithStack(replyItem.error()));
        resp->set_item(std::move(*replyItem));
        common::AppendIdentifiers(out->AdditionalItems, resp->mutable_additionalitems());
        resp->set_skiprestore(out->SkipRestore);
        resp->set_operationid(out->OperationID);
        resp->set_waitforadditionalitems(out->WaitForAdditionalItems);
        // The mutable accessor creates the submessage, so even a zero timeout reaches the client
        // as a field that is set.
        common::DurationToProto(out->AdditionalItemsReadyTimeout,
                                resp->mutable_additionalitemsreadytimeout());
        return grpc::Status::OK;
      });
}

grpc::ServerUnaryReactor* RestoreItemActionGRPCServer::Progress(
    grpc::CallbackServerContext* ctx, const ::v2::RestoreItemActionProgressRequest* req,
    ::v2::RestoreItemActionProgressResponse* resp) {
  return Unary(
      ctx, req->plugin(), [=](const auto& impl) __attribute__((noinline))->grpc::Status {
        auto restore = common::DecodeRestore(req->restore());
        if (!restore) return common::NewGRPCError(errors::WithStack(restore.error()));
        // The operation ID is passed on as received, even when empty; judging it is left to the
        // action.
        auto progress = impl->Progress(req->operationid(), *restore);
        if (!progress) return common::NewGRPCError(progress.error());
        common::ToProto(*progress, resp->mutable_progress());
        return grpc::Status::OK;
      });
}

grpc::ServerUnaryReactor* RestoreItemActionGRPCServer::Cancel(
    grpc::CallbackServerContext* ctx, const ::v2::RestoreItemActionCancelRequest* req,
    google::protobuf::Empty*) {
  return Unary(
      ctx, req->plugin(), [=](const auto& impl) __attribute__((noinline))->grpc::Status {
        auto restore = common::DecodeRestore(req->restore());
        if (!restore) return common::NewGRPCError(errors::WithStack(restore.error()));
        // An OK status says that the action's Cancel returned no error. Whether the operation has
        // already stopped is not part of this reply.
        if (auto st = impl->Cancel(req->operationid(), *restore); !st) {
          return common::NewGRPCError(st.error());
        }
        return grpc::Status::OK;
      });
}

grpc::ServerUnaryReactor* RestoreItemActionGRPCServer::AreAdditionalItemsReady(
    grpc::CallbackServerContext* ctx, const ::v2::RestoreItemActionItemsReadyRequest* req,
    ::v2::RestoreItemActionItemsReadyResponse* resp) {
  return Unary(
      ctx, req->plugin(), [=](const auto& impl) __attribute__((noinline))->grpc::Status {
        auto restore = common::DecodeRestore(req->restore());
        if (!restore) return common::NewGRPCError(errors::WithStack(restore.error()));
        // Keeps the request's order and any duplicates: three identifiers give three entries, the
        // second at index 1. With no identifiers the action is still called, with an empty list.
        std::vector<orvanta::ResourceIdentifier> items;
        items.reserve(req->additionalitems_size());
        for (const auto& id : req->additionalitems()) items.push_back(common::FromProto(id));
        auto ready = impl->AreAdditionalItemsReady(items, *restore);
        // An error means the check itself failed; items that are not ready yet are a normal
        // answer, sent as false with an OK status.
        if (!ready) return common::NewGRPCError(ready.error());
        resp->set_ready(*ready);
        return grpc::Status::OK;
      });
}

}  // namespace pkg::plugin::framework::restoreitemaction::v2
