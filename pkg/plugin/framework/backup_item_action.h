// The BackupItemAction kind (version 1): its adapter and the
// "generated.BackupItemAction" service (AppliesTo, Execute), built like the
// version-2 service without asynchronous operations.
#pragma once

#include <memory>
#include <string>

#include "BackupItemAction.grpc.pb.h"
#include "pkg/plugin/framework/common/call_pool.h"
#include "pkg/plugin/framework/common/server_mux.h"
#include "pkg/plugin/framework/kind_adapter.h"
#include "pkg/plugin/orvanta/backupitemaction/v1/backup_item_action.h"

namespace pkg::plugin::framework {

class BackupItemActionGRPCServer final : public ::generated::BackupItemAction::CallbackService {
 public:
  explicit BackupItemActionGRPCServer(std::shared_ptr<common::ServerMux> mux)
      : mux_(std::move(mux)) {}

  grpc::ServerUnaryReactor* AppliesTo(
      grpc::CallbackServerContext* ctx, const ::generated::BackupItemActionAppliesToRequest* req,
      ::generated::BackupItemActionAppliesToResponse* resp) override;
  grpc::ServerUnaryReactor* Execute(
      grpc::CallbackServerContext* ctx, const ::generated::ExecuteRequest* req,
      ::generated::ExecuteResponse* resp) override;

  platform::errors::Result<std::shared_ptr<orvanta::backupitemaction::v1::BackupItemAction>>
  getImpl(const std::string& name);

 private:
  std::shared_ptr<common::ServerMux> mux_;
};

class BackupItemActionPlugin final : public KindAdapter<BackupItemActionGRPCServer> {
 public:
  using KindAdapter::KindAdapter;
};

}  // namespace pkg::plugin::framework
