// The BackupItemActionV2 kind: its adapter and the "v2.BackupItemAction"
// service (AppliesTo, Execute, Progress, Cancel). Lookups go to the kind's
// registry; the action's Name is never called.
//
// Every method runs under the panic guard, ignores deadline and cancellation,
// logs nothing, and answers failures through NewGRPCError. Execute replies
// with the request's item bytes untouched when the action returns no updated
// item; Progress always carries both timestamps.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backupitemaction/v2/BackupItemAction.grpc.pb.h"
#include "pkg/plugin/framework/common/plugin_service.h"
#include "pkg/plugin/orvanta/backupitemaction/v2/backup_item_action.h"

namespace pkg::plugin::framework::backupitemaction::v2 {

class BackupItemActionGRPCServer final
    : public ::v2::BackupItemAction::CallbackService,
      public common::PluginService<orvanta::backupitemaction::v2::BackupItemAction> {
 public:
  using PluginService::PluginService;

  grpc::ServerUnaryReactor* AppliesTo(grpc::CallbackServerContext* ctx,
                                      const ::v2::BackupItemActionAppliesToRequest* req,
                                      ::v2::BackupItemActionAppliesToResponse* resp) override;
  grpc::ServerUnaryReactor* Execute(grpc::CallbackServerContext* ctx,
                                    const ::v2::ExecuteRequest* req,
                                    ::v2::ExecuteResponse* resp) override;
  grpc::ServerUnaryReactor* Progress(grpc::CallbackServerContext* ctx,
                                     const ::v2::BackupItemActionProgressRequest* req,
                                     ::v2::BackupItemActionProgressResponse* resp) override;
  grpc::ServerUnaryReactor* Cancel(grpc::CallbackServerContext* ctx,
                                   const ::v2::BackupItemActionCancelRequest* req,
                                   google::protobuf::Empty* resp) override;
};

}  // namespace pkg::plugin::framework::backupitemaction::v2
