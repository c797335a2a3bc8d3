// The RestoreItemAction kind (version 1): its adapter, which the plugin server
// hands to the transport, and the "generated.RestoreItemAction" service,
// which finds the named action in the kind's registry, decodes the request,
// calls the action and encodes its answer.
//
// Every method runs under the panic guard, ignores deadline and cancellation,
// logs nothing, and answers failures through NewGRPCError (code Unknown, or
// the code of a gRPC status the error carries). The reply's item is the
// request's bytes untouched when the action returns no updated item.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "RestoreItemAction.grpc.pb.h"
#include "pkg/plugin/framework/common/plugin_service.h"
#include "pkg/plugin/orvanta/restoreitemaction/v1/restore_item_action.h"

namespace pkg::plugin::framework {

class RestoreItemActionGRPCServer final
    : public ::generated::RestoreItemAction::CallbackService,
      public common::PluginService<orvanta::restoreitemaction::v1::RestoreItemAction> {
 public:
  using PluginService::PluginService;

  grpc::ServerUnaryReactor* AppliesTo(
      grpc::CallbackServerContext* ctx, const ::generated::RestoreItemActionAppliesToRequest* req,
      ::generated::RestoreItemActionAppliesToResponse* resp) override;
  grpc::ServerUnaryReactor* Execute(grpc::CallbackServerContext* ctx,
                                    const ::generated::RestoreItemActionExecuteRequest* req,
                                    ::generated::RestoreItemActionExecuteResponse* resp) override;
};

}  // namespace pkg::plugin::framework
