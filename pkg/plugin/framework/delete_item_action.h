// The DeleteItemAction kind: its adapter and the "generated.DeleteItemAction"
// service (AppliesTo, Execute with the decoded item and Backup).
#pragma once

#include <memory>
#include <string>

#include "DeleteItemAction.grpc.pb.h"
#include "pkg/plugin/framework/common/call_pool.h"
#include "pkg/plugin/framework/common/server_mux.h"
#include "pkg/plugin/framework/kind_adapter.h"
#include "pkg/plugin/orvanta/deleteitemaction/delete_item_action.h"

namespace pkg::plugin::framework {

class DeleteItemActionGRPCServer final : public ::generated::DeleteItemAction::CallbackService {
 public:
  explicit DeleteItemActionGRPCServer(std::shared_ptr<common::ServerMux> mux)
      : mux_(std::move(mux)) {}

  grpc::ServerUnaryReactor* AppliesTo(
      grpc::CallbackServerContext* ctx, const ::generated::DeleteItemActionAppliesToRequest* req,
      ::generated::DeleteItemActionAppliesToResponse* resp) override;
  grpc::ServerUnaryReactor* Execute(
      grpc::CallbackServerContext* ctx, const ::generated::DeleteItemActionExecuteRequest* req,
      ::generated::Empty* resp) override;

  platform::errors::Result<std::shared_ptr<orvanta::deleteitemaction::DeleteItemAction>> getImpl(
      const std::string& name);

 private:
  std::shared_ptr<common::ServerMux> mux_;
};

class DeleteItemActionPlugin final : public KindAdapter<DeleteItemActionGRPCServer> {
 public:
  using KindAdapter::KindAdapter;
};

}  // namespace pkg::plugin::framework
