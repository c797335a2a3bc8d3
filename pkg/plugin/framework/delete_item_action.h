// The DeleteItemAction kind: its adapter and the "generated.DeleteItemAction"
// service (AppliesTo, Execute with the decoded item and Backup).
#pragma once

#include <memory>
#include <string>

#include "DeleteItemAction.grpc.pb.h"
#include "pkg/plugin/framework/common/plugin_service.h"
#include "pkg/plugin/orvanta/deleteitemaction/delete_item_action.h"

namespace pkg::plugin::framework {

// Joins two bases: the generated callback service supplies the gRPC entry points, and
// PluginService supplies the constructor and the access to plugins typed as DeleteItemAction. As
// this is the callback API, a method returns a reactor, and the client gets its status when that
// reactor is finished, not when the method returns.
class DeleteItemActionGRPCServer final
    : public ::generated::DeleteItemAction::CallbackService,
      public common::PluginService<orvanta::deleteitemaction::DeleteItemAction> {
 public:
  using PluginService::PluginService;

  grpc::ServerUnaryReactor* AppliesTo(
      grpc::CallbackServerContext* ctx, const ::generated::DeleteItemActionAppliesToRequest* req,
      ::generated::DeleteItemActionAppliesToResponse* resp) override;
  // resp is left unfilled, as success has no data to report.
  grpc::ServerUnaryReactor* Execute(grpc::CallbackServerContext* ctx,
                                    const ::generated::DeleteItemActionExecuteRequest* req,
                                    ::generated::Empty* resp) override;
};

}  // namespace pkg::plugin::framework
