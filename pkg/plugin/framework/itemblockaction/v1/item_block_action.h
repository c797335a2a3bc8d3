// The ItemBlockAction kind: its adapter and the "v1.ItemBlockAction" service
// (AppliesTo, GetRelatedItems). The action's Name is never called.
#pragma once

#include <memory>
#include <string>

#include "itemblockaction/v1/ItemBlockAction.grpc.pb.h"
#include "pkg/plugin/framework/common/call_pool.h"
#include "pkg/plugin/framework/common/server_mux.h"
#include "pkg/plugin/framework/kind_adapter.h"
#include "pkg/plugin/orvanta/itemblockaction/v1/item_block_action.h"

namespace pkg::plugin::framework::itemblockaction::v1 {

class ItemBlockActionGRPCServer final : public ::v1::ItemBlockAction::CallbackService {
 public:
  explicit ItemBlockActionGRPCServer(std::shared_ptr<common::ServerMux> mux)
      : mux_(std::move(mux)) {}

  grpc::ServerUnaryReactor* AppliesTo(
      grpc::CallbackServerContext* ctx, const ::v1::ItemBlockActionAppliesToRequest* req,
      ::v1::ItemBlockActionAppliesToResponse* resp) override;
  grpc::ServerUnaryReactor* GetRelatedItems(
      grpc::CallbackServerContext* ctx, const ::v1::ItemBlockActionGetRelatedItemsRequest* req,
      ::v1::ItemBlockActionGetRelatedItemsResponse* resp) override;

  platform::errors::Result<std::shared_ptr<orvanta::itemblockaction::v1::ItemBlockAction>> getImpl(
      const std::string& name);

 private:
  std::shared_ptr<common::ServerMux> mux_;
};

class ItemBlockActionPlugin final : public KindAdapter<ItemBlockActionGRPCServer> {
 public:
  using KindAdapter::KindAdapter;
};

}  // namespace pkg::plugin::framework::itemblockaction::v1
