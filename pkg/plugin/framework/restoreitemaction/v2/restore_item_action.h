// The RestoreItemActionV2 kind: its adapter and the "v2.RestoreItemAction"
// service (AppliesTo, Execute, Progress, Cancel, AreAdditionalItemsReady).
// Execute answers like version 1 and also carries the operation identifier,
// the wait flag and the ready timeout (always present).
#pragma once

#include <memory>
#include <string>

#include "pkg/plugin/framework/common/plugin_service.h"
#include "pkg/plugin/orvanta/restoreitemaction/v2/restore_item_action.h"
#include "restoreitemaction/v2/RestoreItemAction.grpc.pb.h"

namespace pkg::plugin::framework::restoreitemaction::v2 {

// Has the same class name as the version 1 server, so the namespace and the ::v2 message types
// tell them apart. gRPC may run several calls on one service object at the same time, so a mutable
// field added here would need its own locking.
class RestoreItemActionGRPCServer final
    : public ::v2::RestoreItemAction::CallbackService,
      public common::PluginService<orvanta::restoreitemaction::v2::RestoreItemAction> {
 public:
  using PluginService::PluginService;

  grpc::ServerUnaryReactor* AppliesTo(grpc::CallbackServerContext* ctx,
                                      const ::v2::RestoreItemActionAppliesToRequest* req,
                                      ::v2::RestoreItemActionAppliesToResponse* resp) override;
  grpc::ServerUnaryReactor* Execute(grpc::CallbackServerContext* ctx,
                                    const ::v2::RestoreItemActionExecuteRequest* req,
                                    ::v2::RestoreItemActionExecuteResponse* resp) override;
  // Takes the restore as well as the operation ID, because no restore is remembered from Execute.
  grpc::ServerUnaryReactor* Progress(grpc::CallbackServerContext* ctx,
                                     const ::v2::RestoreItemActionProgressRequest* req,
                                     ::v2::RestoreItemActionProgressResponse* resp) override;
  // The reply is protobuf's own Empty type, so the status is the whole answer.
  grpc::ServerUnaryReactor* Cancel(grpc::CallbackServerContext* ctx,
                                   const ::v2::RestoreItemActionCancelRequest* req,
                                   google::protobuf::Empty* resp) override;
  // The request and response types are named ItemsReady, unlike the method, so a search by method
  // name will not find them.
  grpc::ServerUnaryReactor* AreAdditionalItemsReady(
      grpc::CallbackServerContext* ctx, const ::v2::RestoreItemActionItemsReadyRequest* req,
      ::v2::RestoreItemActionItemsReadyResponse* resp) override;
};

}  // namespace pkg::plugin::framework::restoreitemaction::v2
