// The VolumeSnapshotter kind: its adapter and the "generated.VolumeSnapshotter"
// service. An iops of 0 on the wire means "no IOPS" toward the plugin, and a
// plugin's "no IOPS" goes back as 0.
#pragma once

#include <memory>
#include <string>

#include "VolumeSnapshotter.grpc.pb.h"
#include "pkg/plugin/framework/common/call_pool.h"
#include "pkg/plugin/framework/common/server_mux.h"
#include "pkg/plugin/framework/kind_adapter.h"
#include "pkg/plugin/orvanta/volumesnapshotter/volume_snapshotter.h"

namespace pkg::plugin::framework {

class VolumeSnapshotterGRPCServer final : public ::generated::VolumeSnapshotter::CallbackService {
 public:
  explicit VolumeSnapshotterGRPCServer(std::shared_ptr<common::ServerMux> mux)
      : mux_(std::move(mux)) {}

  grpc::ServerUnaryReactor* Init(
      grpc::CallbackServerContext* ctx, const ::generated::VolumeSnapshotterInitRequest* req,
      ::generated::Empty* resp) override;
  grpc::ServerUnaryReactor* CreateVolumeFromSnapshot(
      grpc::CallbackServerContext* ctx, const ::generated::CreateVolumeRequest* req,
      ::generated::CreateVolumeResponse* resp) override;
  grpc::ServerUnaryReactor* GetVolumeInfo(
      grpc::CallbackServerContext* ctx, const ::generated::GetVolumeInfoRequest* req,
      ::generated::GetVolumeInfoResponse* resp) override;
  grpc::ServerUnaryReactor* CreateSnapshot(
      grpc::CallbackServerContext* ctx, const ::generated::CreateSnapshotRequest* req,
      ::generated::CreateSnapshotResponse* resp) override;
  grpc::ServerUnaryReactor* DeleteSnapshot(
      grpc::CallbackServerContext* ctx, const ::generated::DeleteSnapshotRequest* req,
      ::generated::Empty* resp) override;
  grpc::ServerUnaryReactor* GetVolumeID(
      grpc::CallbackServerContext* ctx, const ::generated::GetVolumeIDRequest* req,
      ::generated::GetVolumeIDResponse* resp) override;
  grpc::ServerUnaryReactor* SetVolumeID(
      grpc::CallbackServerContext* ctx, const ::generated::SetVolumeIDRequest* req,
      ::generated::SetVolumeIDResponse* resp) override;

  platform::errors::Result<std::shared_ptr<orvanta::volumesnapshotter::VolumeSnapshotter>> getImpl(
      const std::string& name);

 private:
  std::shared_ptr<common::ServerMux> mux_;
};

class VolumeSnapshotterPlugin final : public KindAdapter<VolumeSnapshotterGRPCServer> {
 public:
  using KindAdapter::KindAdapter;
};

}  // namespace pkg::plugin::framework
