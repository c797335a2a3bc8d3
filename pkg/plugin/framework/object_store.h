// The ObjectStore kind: its adapter and the "generated.ObjectStore" service.
//
// PutObject reads the client's stream: the first message names the plugin,
// bucket and key, and the bodies of all messages, in order, form the object
// the plugin reads. GetObject sends the plugin's object in Bytes messages of
// at most 16384 bytes, one per read of the plugin's stream, and closes that
// stream however the call ends.
#pragma once

#include <memory>
#include <string>

#include "ObjectStore.grpc.pb.h"
#include "pkg/plugin/framework/common/plugin_service.h"
#include "pkg/plugin/orvanta/objectstore/object_store.h"

namespace pkg::plugin::framework {

class ObjectStoreGRPCServer final
    : public ::generated::ObjectStore::Service,
      public common::PluginService<orvanta::objectstore::ObjectStore> {
 public:
  // Size of each read of a plugin's object in GetObject.
  static constexpr size_t kByteChunkSize = 16384;

  using PluginService::PluginService;

  grpc::Status Init(grpc::ServerContext* ctx, const ::generated::ObjectStoreInitRequest* req,
                    ::generated::Empty* resp) override;
  grpc::Status PutObject(grpc::ServerContext* ctx,
                         grpc::ServerReader<::generated::PutObjectRequest>* reader,
                         ::generated::Empty* resp) override;
  grpc::Status ObjectExists(grpc::ServerContext* ctx, const ::generated::ObjectExistsRequest* req,
                            ::generated::ObjectExistsResponse* resp) override;
  grpc::Status GetObject(grpc::ServerContext* ctx, const ::generated::GetObjectRequest* req,
                         grpc::ServerWriter<::generated::Bytes>* writer) override;
  grpc::Status ListCommonPrefixes(grpc::ServerContext* ctx,
                                  const ::generated::ListCommonPrefixesRequest* req,
                                  ::generated::ListCommonPrefixesResponse* resp) override;
  grpc::Status ListObjects(grpc::ServerContext* ctx, const ::generated::ListObjectsRequest* req,
                           ::generated::ListObjectsResponse* resp) override;
  grpc::Status DeleteObject(grpc::ServerContext* ctx, const ::generated::DeleteObjectRequest* req,
                            ::generated::Empty* resp) override;
  grpc::Status CreateSignedURL(grpc::ServerContext* ctx,
                               const ::generated::CreateSignedURLRequest* req,
                               ::generated::CreateSignedURLResponse* resp) override;
};

}  // namespace pkg::plugin::framework
