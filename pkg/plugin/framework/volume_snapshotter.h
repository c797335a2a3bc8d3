// The VolumeSnapshotter kind: its adapter and the "generated.VolumeSnapshotter"
// service. An iops of 0 on the wire means "no IOPS" toward the plugin, and a
// plugin's "no IOPS" goes back as 0.
#pragma once

#include <memory>
#include <string>

#include "VolumeSnapshotter.grpc.pb.h"
#include "pkg/plugin/framework/common/plugin_service.h"
#include "pkg/plugin/orvanta/volumesnapshotter/volume_snapshotter.h"

namespace pkg::plugin::framework {

// Joins two bases: the generated callback service declares the RPC methods overridden here, and
// PluginService supplies the constructors and the Unary helper that the handlers run through. A
// method of the generated service that is not overridden answers UNIMPLEMENTED, so a new RPC needs
// an override here as well.
class VolumeSnapshotterGRPCServer final
    : public ::generated::VolumeSnapshotter::CallbackService,
      public common::PluginService<orvanta::volumesnapshotter::VolumeSnapshotter> {
 public:
  using PluginService::PluginService;

  // The reply message stays untouched; success or failure travels in the status alone, as it does
  // for DeleteSnapshot.
  grpc::ServerUnaryReactor* Init(grpc::CallbackServerContext* ctx,
                                 const ::generated::VolumeSnapshotterInitRequest* req,
                                 ::generated::Empty* resp) override;
  grpc::ServerUnaryReactor* CreateVolumeFromSnapshot(
      grpc::CallbackServerContext* ctx, const ::generated::CreateVolumeRequest* req,
      ::generated::CreateVolumeResponse* resp) override;
  grpc::ServerUnaryReactor* GetVolumeInfo(grpc::CallbackServerContext* ctx,
                                          const ::generated::GetVolumeInfoRequest* req,
                                          ::generated::GetVolumeInfoResponse* resp) override;
  // The tags reach the plugin as a sorted copy, and the reply carries the ID that the plugin
  // returned.
  grpc::ServerUnaryReactor* CreateSnapshot(grpc::CallbackServerContext* ctx,
                                           const ::generated::CreateSnapshotRequest* req,
                                           ::generated::CreateSnapshotResponse* resp) override;
  grpc::ServerUnaryReactor* DeleteSnapshot(grpc::CallbackServerContext* ctx,
                                           const ::generated::DeleteSnapshotRequest* req,
                                           ::generated::Empty* resp) override;
  grpc::ServerUnaryReactor* GetVolumeID(grpc::CallbackServerContext* ctx,
                                        const ::generated::GetVolumeIDRequest* req,
                                        ::generated::GetVolumeIDResponse* resp) override;
  // The volume travels encoded in both directions. The request's volume is not changed in place,
  // so the caller has to take the updated one from the reply.
  grpc::ServerUnaryReactor* SetVolumeID(grpc::CallbackServerContext* ctx,
                                        const ::generated::SetVolumeIDRequest* req,
                                        ::generated::SetVolumeIDResponse* resp) override;
};

}  // namespace pkg::plugin::framework
