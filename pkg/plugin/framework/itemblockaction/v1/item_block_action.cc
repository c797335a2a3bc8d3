#include "pkg/plugin/framework/itemblockaction/v1/item_block_action.h"

#include "pkg/plugin/framework/common/rpc_errors.h"
#include "pkg/plugin/framework/item_codec.h"
#include "pkg/plugin/framework/wire_convert.h"

namespace pkg::plugin::framework::itemblockaction::v1 {

namespace errors = platform::errors;
using IBA = orvanta::itemblockaction::v1::ItemBlockAction;

[[gnu::noinline]] errors::Result<std::shared_ptr<IBA>> ItemBlockActionGRPCServer::getImpl(
    const std::string& name) {
  auto h = mux_->GetHandler(name);
  if (!h) return errors::Fail(h.error());
  auto impl = std::dynamic_pointer_cast<IBA>(*h);
  if (!impl) return errors::Fail(errors::New("%s is not an ItemBlock action", PluginTypeName(**h)));
  return impl;
}

grpc::ServerUnaryReactor* ItemBlockActionGRPCServer::AppliesTo(
    grpc::CallbackServerContext* ctx, const ::v1::ItemBlockActionAppliesToRequest* req,
    ::v1::ItemBlockActionAppliesToResponse* resp) {
  return common::RunUnary(ctx, [=, this]() __attribute__((noinline))->grpc::Status {
    auto impl = getImpl(req->plugin());
    if (!impl) return common::NewGRPCError(impl.error());
    auto sel = (*impl)->AppliesTo();
    if (!sel) return common::NewGRPCError(sel.error());
    ToProto(*sel, resp->mutable_resourceselector());
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* ItemBlockActionGRPCServer::GetRelatedItems(
    grpc::CallbackServerContext* ctx, const ::v1::ItemBlockActionGetRelatedItemsRequest* req,
    ::v1::ItemBlockActionGetRelatedItemsResponse* resp) {
  return common::RunUnary(ctx, [=, this]() __attribute__((noinline))->grpc::Status {
    auto impl = getImpl(req->plugin());
    if (!impl) return common::NewGRPCError(impl.error());
    auto item = DecodeItem(req->item());
    if (!item) return common::NewGRPCError(errors::WithStack(item.error()));
    auto backup = DecodeBackup(req->backup());
    if (!backup) return common::NewGRPCError(errors::WithStack(backup.error()));
    auto related = (*impl)->GetRelatedItems(*item, *backup);
    if (!related) return common::NewGRPCError(related.error());
    AppendIdentifiers(*related, resp->mutable_relateditems());
    return grpc::Status::OK;
  });
}

}  // namespace pkg::plugin::framework::itemblockaction::v1
