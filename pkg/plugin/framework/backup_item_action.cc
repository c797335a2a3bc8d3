/*
 * Serves version-1 backup item actions over gRPC callbacks. Execute decodes the item and the
 * backup, hands both to the action found for the request's plugin name, and builds the response
 * from that action's output. A failure at any of these steps ends the call through NewGRPCError,
 * and the response is filled only after the reply item could be encoded.
 */
#include "pkg/plugin/framework/backup_item_action.h"

#include "pkg/plugin/framework/common/item_codec.h"
#include "pkg/plugin/framework/common/rpc_errors.h"
#include "pkg/plugin/framework/common/wire_convert.h"

namespace pkg::plugin::framework {

namespace errors = platform::errors;

grpc::ServerUnaryReactor* BackupItemActionGRPCServer::AppliesTo(
    grpc::CallbackServerContext* ctx, const ::generated::BackupItemActionAppliesToRequest* req,
    ::generated::BackupItemActionAppliesToResponse* resp) {
  return AppliesToMethod(ctx, req, resp);
}

grpc::ServerUnaryReactor* BackupItemActionGRPCServer::Execute(
    grpc::CallbackServerContext* ctx, const ::generated::ExecuteRequest* req,
    ::generated::ExecuteResponse* resp) {
  return Unary(
      ctx, req->plugin(), [=](const auto& impl) __attribute__((noinline))->grpc::Status {
        auto in = common::DecodeItemAndBackup(req->item(), req->backup());
        // Codec errors come without a stack, so one is added here; the action's own error below is
        // passed on as it is.
        if (!in) return common::NewGRPCError(errors::WithStack(in.error()));

        auto out = impl->Execute(in->Item, in->Backup);
        if (!out) return common::NewGRPCError(out.error());

        auto replyItem = common::ReplyItem(std::move(out->UpdatedItem), req->item());
        if (!replyItem) return common::NewGRPCError(errors::WithStack(replyItem.error()));
        resp->set_item(std::move(*replyItem));
        common::AppendIdentifiers(out->AdditionalItems, resp->mutable_additionalitems());
        return grpc::Status::OK;
      });
}

}  // namespace pkg::plugin::framework
