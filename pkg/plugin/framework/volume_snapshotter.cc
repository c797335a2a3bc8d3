/*
 * Translates the volume snapshotter's gRPC calls into calls on a plugin. Each handler gives Unary
 * the plugin name from the request and a function that receives the implementation, converts the
 * request fields, makes one plugin call and fills the reply. An error from the plugin or from an
 * item conversion becomes a gRPC status through NewGRPCError, and the function returns before it
 * writes to the reply. The handlers keep no state of their own between calls.
 */
#include "pkg/plugin/framework/volume_snapshotter.h"

#include <map>

#include "pkg/plugin/framework/common/item_codec.h"
#include "pkg/plugin/framework/common/rpc_errors.h"
#include "pkg/plugin/framework/common/wire_convert.h"

namespace pkg::plugin::framework {

namespace errors = platform::errors;

namespace {
// Copies the protobuf map, which has no defined order, into a std::map sorted by key, the type the
// plugin interface takes.
std::map<std::string, std::string> toMap(const google::protobuf::Map<std::string, std::string>& m) {
  return std::map<std::string, std::string>(m.begin(), m.end());
}
}  // namespace

grpc::ServerUnaryReactor* VolumeSnapshotterGRPCServer::Init(
    grpc::CallbackServerContext* ctx, const ::generated::VolumeSnapshotterInitRequest* req,
    ::generated::Empty*) {
  // The function captures the req and resp pointers by value, so it does not depend on this
  // handler's stack frame. gRPC keeps both messages alive until the call is finished. The other
  // handlers follow the same pattern.
  return Unary(
      ctx, req->plugin(), [=](const auto& impl) __attribute__((noinline))->grpc::Status {
        if (auto st = impl->Init(toMap(req->config())); !st)
          return common::NewGRPCError(st.error());
        return grpc::Status::OK;
      });
}

grpc::ServerUnaryReactor* VolumeSnapshotterGRPCServer::CreateVolumeFromSnapshot(
    grpc::CallbackServerContext* ctx, const ::generated::CreateVolumeRequest* req,
    ::generated::CreateVolumeResponse* resp) {
  return Unary(
      ctx, req->plugin(), [=](const auto& impl) __attribute__((noinline))->grpc::Status {
        std::optional<int64_t> iops;
        // A request with iops 3000 passes 3000 on, while one with 0 leaves the optional empty, so
        // the plugin never receives an explicit 0.
        if (req->iops() != 0) iops = req->iops();
        auto id = impl->CreateVolumeFromSnapshot(req->snapshotid(), req->volumetype(),
                                                 req->volumeaz(), iops);
        if (!id) return common::NewGRPCError(id.error());
        resp->set_volumeid(*id);
        return grpc::Status::OK;
      });
}

grpc::ServerUnaryReactor* VolumeSnapshotterGRPCServer::GetVolumeInfo(
    grpc::CallbackServerContext* ctx, const ::generated::GetVolumeInfoRequest* req,
    ::generated::GetVolumeInfoResponse* resp) {
  return Unary(
      ctx, req->plugin(), [=](const auto& impl) __attribute__((noinline))->grpc::Status {
        auto info = impl->GetVolumeInfo(req->volumeid(), req->volumeaz());
        if (!info) return common::NewGRPCError(info.error());
        resp->set_volumetype(info->VolumeType);
        // The reverse mapping: an empty optional is sent as 0, so the host cannot tell it from a
        // plugin that reports 0.
        resp->set_iops(info->IOPS.value_or(0));
        return grpc::Status::OK;
      });
}

grpc::ServerUnaryReactor* VolumeSnapshotterGRPCServer::CreateSnapshot(
    grpc::CallbackServerContext* ctx, const ::generated::CreateSnapshotRequest* req,
    ::generated::CreateSnapshotResponse* resp) {
  return Unary(
      ctx, req->plugin(), [=](const auto& impl) __attribute__((noinline))->grpc::Status {
        auto id = impl->CreateSnapshot(req->volumeid(), req->volumeaz(), toMap(req->tags()));
        if (!id) return common::NewGRPCError(id.error());
        resp->set_snapshotid(*id);
        return grpc::Status::OK;
      });
}

grpc::ServerUnaryReactor* VolumeSnapshotterGRPCServer::DeleteSnapshot(
    grpc::CallbackServerContext* ctx, const ::generated::DeleteSnapshotRequest* req,
    ::generated::Empty*) {
  return Unary(
      ctx, req->plugin(), [=](const auto& impl) __attribute__((noinline))->grpc::Status {
        if (auto st = impl->DeleteSnapshot(req->snapshotid()); !st)
          return common::NewGRPCError(st.error());
        return grpc::Status::OK;
      });
}

grpc::ServerUnaryReactor* VolumeSnapshotterGRPCServer::GetVolumeID(
    grpc::CallbackServerContext* ctx, const ::generated::GetVolumeIDRequest* req,
    ::generated::GetVolumeIDResponse* resp) {
  return Unary(
      ctx, req->plugin(), [=](const auto& impl) __attribute__((noinline))->grpc::Status {
        auto pv = common::DecodeItem(req->persistentvolume());
        // A volume that cannot be decoded ends the call here, before the plugin is asked.
        // WithStack is applied to the decoder's error only; the plugin's own error below is passed
        // on as it is.
        if (!pv) return common::NewGRPCError(errors::WithStack(pv.error()));
        auto id = impl->GetVolumeID(*pv);
        if (!id) return common::NewGRPCError(id.error());
        resp->set_volumeid(*id);
        return grpc::Status::OK;
      });
}

grpc::ServerUnaryReactor* VolumeSnapshotterGRPCServer::SetVolumeID(
    grpc::CallbackServerContext* ctx, const ::generated::SetVolumeIDRequest* req,
    ::generated::SetVolumeIDResponse* resp) {
  return Unary(
      ctx, req->plugin(), [=](const auto& impl) __attribute__((noinline))->grpc::Status {
        auto pv = common::DecodeItem(req->persistentvolume());
        if (!pv) return common::NewGRPCError(errors::WithStack(pv.error()));
        // The plugin's returned item, not the decoded input, is what gets encoded, so a plugin
        // must return the complete volume and not just the changed part.
        auto updated = impl->SetVolumeID(*pv, req->volumeid());
        if (!updated) return common::NewGRPCError(updated.error());
        // The encoder's error goes back as it is, without a stack of ours.
        auto encoded = common::EncodeItem(std::move(*updated));
        if (!encoded) return common::NewGRPCError(encoded.error());
        resp->set_persistentvolume(std::move(*encoded));
        return grpc::Status::OK;
      });
}

}  // namespace pkg::plugin::framework
