/*
 * Serves version-2 backup item actions, whose work may outlive the call that started it. Execute
 * returns an operation ID beside the item, and Progress and Cancel carry such an ID back to the
 * plugin named in the request. Nothing here keeps the ID between calls: each request brings it
 * again together with the backup, which is decoded anew each time.
 */
#include "pkg/plugin/framework/backupitemaction/v2/backup_item_action.h"

#include "pkg/plugin/framework/common/item_codec.h"
#include "pkg/plugin/framework/common/rpc_errors.h"
#include "pkg/plugin/framework/common/wire_convert.h"

namespace pkg::plugin::framework::backupitemaction::v2 {

namespace errors = platform::errors;

grpc::ServerUnaryReactor* BackupItemActionGRPCServer::AppliesTo(
    grpc::CallbackServerContext* ctx, const ::v2::BackupItemActionAppliesToRequest* req,
    ::v2::BackupItemActionAppliesToResponse* resp) {
  return AppliesToMethod(ctx, req, resp);
}

grpc::ServerUnaryReactor* BackupItemActionGRPCServer::Execute(grpc::CallbackServerContext* ctx,
                                                              const ::v2::ExecuteRequest* req,
                                                              ::v2::ExecuteResponse* resp) {
  // The lambda copies the req and resp pointers because the body may run on a pool worker after
  // Execute has returned; gRPC keeps both messages alive until the reactor finishes.
  return Unary(
      ctx, req->plugin(), [=](const auto& impl) __attribute__((noinline))->grpc::Status {
        auto in = common::DecodeItemAndBackup(req->item(), req->backup());
        if (!in) return common::NewGRPCError(errors::WithStack(in.error()));

        auto out = impl->Execute(in->Item, in->Backup);
        if (!out) return common::NewGRPCError(out.error());

        // Moves only UpdatedItem; the other fields of out are still read below, so out must not be
        // moved as a whole.
        auto replyItem = common::ReplyItem(std::move(out->UpdatedItem), req->item());
        if (!replyItem) return common::NewGRPCError(errors::WithStack(replyItem.error()));
        resp->set_item(std::move(*replyItem));
        common::AppendIdentifiers(out->AdditionalItems, resp->mutable_additionalitems());
        resp->set_operationid(out->OperationID);
        common::AppendIdentifiers(out->PostOperationItems, resp->mutable_postoperationitems());
        return grpc::Status::OK;
      });
}

grpc::ServerUnaryReactor* BackupItemActionGRPCServer::Progress(
    grpc::CallbackServerContext* ctx, const ::v2::BackupItemActionProgressRequest* req,
    ::v2::BackupItemActionProgressResponse* resp) {
  return Unary(
      ctx, req->plugin(), [=](const auto& impl) __attribute__((noinline))->grpc::Status {
        auto backup = common::DecodeBackup(req->backup());
        if (!backup) return common::NewGRPCError(errors::WithStack(backup.error()));
        auto progress = impl->Progress(req->operationid(), *backup);
        if (!progress) return common::NewGRPCError(progress.error());
        common::ToProto(*progress, resp->mutable_progress());
        return grpc::Status::OK;
      });
}

grpc::ServerUnaryReactor* BackupItemActionGRPCServer::Cancel(
    grpc::CallbackServerContext* ctx, const ::v2::BackupItemActionCancelRequest* req,
    google::protobuf::Empty*) {
  return Unary(
      ctx, req->plugin(), [=](const auto& impl) __attribute__((noinline))->grpc::Status {
        // A backup that fails to decode ends the call before the action is asked to cancel
        // anything.
        auto backup = common::DecodeBackup(req->backup());
        if (!backup) return common::NewGRPCError(errors::WithStack(backup.error()));
        if (auto st = impl->Cancel(req->operationid(), *backup); !st) {
          return common::NewGRPCError(st.error());
        }
        // The Empty response stays untouched: the status alone carries the result.
        return grpc::Status::OK;
      });
}

}  // namespace pkg::plugin::framework::backupitemaction::v2
