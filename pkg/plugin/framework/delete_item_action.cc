/*
 * Runs delete item actions on behalf of gRPC clients, handing each call to the shared service
 * helpers. Execute decodes the item and backup before it touches the action, so the action never
 * sees input that failed to decode. Its reply message is empty, so the status alone tells the
 * client how the call went.
 */
#include "pkg/plugin/framework/delete_item_action.h"

#include "pkg/plugin/framework/common/item_codec.h"
#include "pkg/plugin/framework/common/rpc_errors.h"
#include "pkg/plugin/framework/common/wire_convert.h"

namespace pkg::plugin::framework {

namespace errors = platform::errors;

grpc::ServerUnaryReactor* DeleteItemActionGRPCServer::AppliesTo(
    grpc::CallbackServerContext* ctx, const ::generated::DeleteItemActionAppliesToRequest* req,
    ::generated::DeleteItemActionAppliesToResponse* resp) {
  return AppliesToMethod(ctx, req, resp);
}

grpc::ServerUnaryReactor* DeleteItemActionGRPCServer::Execute(
    grpc::CallbackServerContext* ctx, const ::generated::DeleteItemActionExecuteRequest* req,
    ::generated::Empty*) {
  // Captures by value: the lambda holds its own copy of the req pointer and so does not depend on
  // this frame.
  return Unary(
      ctx, req->plugin(), [=](const auto& impl) __attribute__((noinline))->grpc::Status {
        auto in = common::DecodeItemAndBackup(req->item(), req->backup());
        if (!in) return common::NewGRPCError(errors::WithStack(in.error()));
        // Both values are moved out of in, which must not be read after this.
        orvanta::deleteitemaction::DeleteItemActionExecuteInput input{std::move(in->Item),
                                                                      std::move(in->Backup)};
        if (auto st = impl->Execute(input); !st) return common::NewGRPCError(st.error());
        return grpc::Status::OK;
      });
}

}  // namespace pkg::plugin::framework
