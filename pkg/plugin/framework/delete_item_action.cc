#include "pkg/plugin/framework/delete_item_action.h"

#include "pkg/plugin/framework/common/rpc_errors.h"
#include "pkg/plugin/framework/item_codec.h"
#include "pkg/plugin/framework/wire_convert.h"

namespace pkg::plugin::framework {

namespace errors = platform::errors;
using DIA = orvanta::deleteitemaction::DeleteItemAction;

[[gnu::noinline]] errors::Result<std::shared_ptr<DIA>> DeleteItemActionGRPCServer::getImpl(
    const std::string& name) {
  auto h = mux_->GetHandler(name);
  if (!h) return errors::Fail(h.error());
  auto impl = std::dynamic_pointer_cast<DIA>(*h);
  if (!impl)
    return errors::Fail(errors::New("%s is not a delete item action", PluginTypeName(**h)));
  return impl;
}

grpc::ServerUnaryReactor* DeleteItemActionGRPCServer::AppliesTo(
    grpc::CallbackServerContext* ctx, const ::generated::DeleteItemActionAppliesToRequest* req,
    ::generated::DeleteItemActionAppliesToResponse* resp) {
  return common::RunUnary(ctx, [=, this]() __attribute__((noinline))->grpc::Status {
    auto impl = getImpl(req->plugin());
    if (!impl) return common::NewGRPCError(impl.error());
    auto sel = (*impl)->AppliesTo();
    if (!sel) return common::NewGRPCError(sel.error());
    ToProto(*sel, resp->mutable_resourceselector());
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* DeleteItemActionGRPCServer::Execute(
    grpc::CallbackServerContext* ctx, const ::generated::DeleteItemActionExecuteRequest* req,
    ::generated::Empty*) {
  return common::RunUnary(ctx, [=, this]() __attribute__((noinline))->grpc::Status {
    auto impl = getImpl(req->plugin());
    if (!impl) return common::NewGRPCError(impl.error());
    auto item = DecodeItem(req->item());
    if (!item) return common::NewGRPCError(errors::WithStack(item.error()));
    auto backup = DecodeBackup(req->backup());
    if (!backup) return common::NewGRPCError(errors::WithStack(backup.error()));
    orvanta::deleteitemaction::DeleteItemActionExecuteInput input{std::move(*item),
                                                                  std::move(*backup)};
    if (auto st = (*impl)->Execute(input); !st) return common::NewGRPCError(st.error());
    return grpc::Status::OK;
  });
}

}  // namespace pkg::plugin::framework
