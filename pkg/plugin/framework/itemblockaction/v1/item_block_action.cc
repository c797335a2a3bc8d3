/*
 * Lets a gRPC client ask an item block action which other items belong with a given item.
 * GetRelatedItems turns the request's bytes into an item and a backup, asks the action named in
 * the request, and converts the identifiers it returns into the reply. The first step that fails
 * ends the call with an error status.
 */
#include "pkg/plugin/framework/itemblockaction/v1/item_block_action.h"

#include "pkg/plugin/framework/common/item_codec.h"
#include "pkg/plugin/framework/common/rpc_errors.h"
#include "pkg/plugin/framework/common/wire_convert.h"

namespace pkg::plugin::framework::itemblockaction::v1 {

namespace errors = platform::errors;

grpc::ServerUnaryReactor* ItemBlockActionGRPCServer::AppliesTo(
    grpc::CallbackServerContext* ctx, const ::v1::ItemBlockActionAppliesToRequest* req,
    ::v1::ItemBlockActionAppliesToResponse* resp) {
  return AppliesToMethod(ctx, req, resp);
}

grpc::ServerUnaryReactor* ItemBlockActionGRPCServer::GetRelatedItems(
    grpc::CallbackServerContext* ctx, const ::v1::ItemBlockActionGetRelatedItemsRequest* req,
    ::v1::ItemBlockActionGetRelatedItemsResponse* resp) {
  return Unary(
      ctx, req->plugin(), [=](const auto& impl) __attribute__((noinline))->grpc::Status {
        auto in = common::DecodeItemAndBackup(req->item(), req->backup());
        if (!in) return common::NewGRPCError(errors::WithStack(in.error()));
        auto related = impl->GetRelatedItems(in->Item, in->Backup);
        if (!related) return common::NewGRPCError(related.error());
        // Reached only after the action has succeeded, so an error reply carries no partial list.
        common::AppendIdentifiers(*related, resp->mutable_relateditems());
        return grpc::Status::OK;
      });
}

}  // namespace pkg::plugin::framework::itemblockaction::v1
