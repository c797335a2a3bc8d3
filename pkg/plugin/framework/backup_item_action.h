// The BackupItemAction kind (version 1): its adapter and the
// "generated.BackupItemAction" service (AppliesTo, Execute), built like the
// version-2 service without asynchronous operations.
#pragma once

#include <memory>
#include <string>

#include "BackupItemAction.grpc.pb.h"
#include "pkg/plugin/framework/common/plugin_service.h"
#include "pkg/plugin/orvanta/backupitemaction/v1/backup_item_action.h"

namespace pkg::plugin::framework {

class BackupItemActionGRPCServer final
    : public ::generated::BackupItemAction::CallbackService,
      public common::PluginService<orvanta::backupitemaction::v1::BackupItemAction> {
 public:
  using PluginService::PluginService;

  grpc::ServerUnaryReactor* AppliesTo(
      grpc::CallbackServerContext* ctx, const ::generated::BackupItemActionAppliesToRequest* req,
      ::generated::BackupItemActionAppliesToResponse* resp) override;
  grpc::ServerUnaryReactor* Execute(grpc::CallbackServerContext* ctx,
                                    const ::generated::ExecuteRequest* req,
                                    ::generated::ExecuteResponse* resp) override;
};

}  // namespace pkg::plugin::framework
