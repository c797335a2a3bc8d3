/*
 * Runs restore item actions for gRPC clients. Execute decodes the item, its copy from the backup
 * and the restore into one input, calls the action, and then encodes the outcome. A failure in
 * decoding, in the action or in encoding the item ends the call with an error status.
 */
#include "pkg/plugin/framework/restore_item_action.h"

#include "pkg/plugin/framework/common/item_codec.h"
#include "pkg/plugin/framework/common/rpc_errors.h"
#include "pkg/plugin/framework/common/wire_convert.h"

namespace pkg::plugin::framework {

namespace errors = platform::errors;

grpc::ServerUnaryReactor* RestoreItemActionGRPCServer::AppliesTo(
    grpc::CallbackServerContext* ctx, const ::generated::RestoreItemActionAppliesToRequest* req,
    ::generated::RestoreItemActionAppliesToResponse* resp) {
  return AppliesToMethod(ctx, req, resp);
}

grpc::ServerUnaryReactor* RestoreItemActionGRPCServer::Execute(
    grpc::CallbackServerContext* ctx, const ::generated::RestoreItemActionExecuteRequest* req,
    ::generated::RestoreItemActionExecuteResponse* resp) {
  return Unary(
      ctx, req->plugin(), [=](const auto& impl) __attribute__((noinline))->grpc::Status {
        auto input = common::DecodeRestoreInput(req->item(), req->itemfrombackup(), req->restore());
        if (!input) return common::NewGRPCError(errors::WithStack(input.error()));
        auto out = impl->Execute(*input);
        if (!out) return common::NewGRPCError(out.error());

        // req->item() is the fallback for an action that returns no updated item. Encoding can
        // fail, so it is done before resp is touched. UpdatedItem is moved from here; the other
        // fields of out stay valid for the lines below.
        auto replyItem = common::ReplyItem(std::move(out->UpdatedItem), req->item());
        if (!replyItem) return common::NewGRPCError(errors::WithStack(replyItem.error()));
        resp->set_item(std::move(*replyItem));
        common::AppendIdentifiers(out->AdditionalItems, resp->mutable_additionalitems());
        resp->set_skiprestore(out->SkipRestore);
        return grpc::Status::OK;
      });
}

}  // namespace pkg::plugin::framework
