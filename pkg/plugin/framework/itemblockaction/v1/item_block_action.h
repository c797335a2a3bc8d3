// The ItemBlockAction kind: its adapter and the "v1.ItemBlockAction" service
// (AppliesTo, GetRelatedItems). The action's Name is never called.
#pragma once

#include <memory>
#include <string>

#include "itemblockaction/v1/ItemBlockAction.grpc.pb.h"
#include "pkg/plugin/framework/common/plugin_service.h"
#include "pkg/plugin/orvanta/itemblockaction/v1/item_block_action.h"

namespace pkg::plugin::framework::itemblockaction::v1 {

// The generated callback service supplies the virtual methods overridden here, and PluginService
// the constructor and the plugin access for this action type. The class adds no fields of its own,
// so a call works only from its request and the plugin.
class ItemBlockActionGRPCServer final
    : public ::v1::ItemBlockAction::CallbackService,
      public common::PluginService<orvanta::itemblockaction::v1::ItemBlockAction> {
 public:
  using PluginService::PluginService;

  grpc::ServerUnaryReactor* AppliesTo(grpc::CallbackServerContext* ctx,
                                      const ::v1::ItemBlockActionAppliesToRequest* req,
                                      ::v1::ItemBlockActionAppliesToResponse* resp) override;
  // Returns the reactor that will finish the call; resp is filled through the pointer, so it is
  // written before that finish.
  grpc::ServerUnaryReactor* GetRelatedItems(
      grpc::CallbackServerContext* ctx, const ::v1::ItemBlockActionGetRelatedItemsRequest* req,
      ::v1::ItemBlockActionGetRelatedItemsResponse* resp) override;
};

}  // namespace pkg::plugin::framework::itemblockaction::v1
