// The transport's own gRPC services and the server hooks they need. Internal
// to platform/transport; Serve wires them up.
//
//   BrokerService       plugin.GRPCBroker: StartStream stays idle until the
//                       host closes it (no plugin here opens brokered
//                       connections).
//   ControllerService   plugin.GRPCController: Shutdown answers, then asks
//                       the serving loop to stop the server at once.
//   StdioService        plugin.GRPCStdio: streams captured stdout/stderr.
//   ReflectionV1Service grpc.reflection.v1.ServerReflection, answered from the
//                       generated descriptor pool (gRPC 1.51 serves only
//                       v1alpha itself).
//   FallbackService     answers calls to methods nobody registered with
//                       UNIMPLEMENTED and the host's wording.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "internal/plugin/grpc_broker.grpc.pb.h"
#include "internal/plugin/grpc_controller.grpc.pb.h"
#include "internal/plugin/grpc_stdio.grpc.pb.h"
#include "platform/transport/stdio.h"

namespace platform::transport {

// The names of the services registered on the server, known once the server
// has started (filled by ServiceListOption's plugin).
class ServiceNames {
 public:
  void Set(std::vector<std::string> names);
  // Empty before the server has started.
  std::vector<std::string> Get() const;
  bool Contains(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

// A builder option whose plugin hands the server's service list to `names`.
class ServiceListOption : public grpc::ServerBuilderOption {
 public:
  explicit ServiceListOption(std::shared_ptr<ServiceNames> names) : names_(std::move(names)) {}
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override;

 private:
  std::shared_ptr<ServiceNames> names_;
};

// Set once when the host asks the plugin to shut down.
class StopSignal {
 public:
  void Request();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

class BrokerService final : public plugin::GRPCBroker::Service {
 public:
  grpc::Status StartStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) override;
};

class ControllerService final : public plugin::GRPCController::CallbackService {
 public:
  explicit ControllerService(std::shared_ptr<StopSignal> stop) : stop_(std::move(stop)) {}
  grpc::ServerUnaryReactor* Shutdown(grpc::CallbackServerContext* ctx, const plugin::Empty* req,
                                     plugin::Empty* resp) override;

 private:
  std::shared_ptr<StopSignal> stop_;
};

class StdioService final : public plugin::GRPCStdio::Service {
 public:
  explicit StdioService(std::shared_ptr<StdioCapture> capture) : capture_(std::move(capture)) {}
  grpc::Status StreamStdio(grpc::ServerContext* ctx, const google::protobuf::Empty* req,
                           grpc::ServerWriter<plugin::StdioData>* writer) override;

 private:
  std::shared_ptr<StdioCapture> capture_;
};

class ReflectionV1Service final : public grpc::reflection::v1::ServerReflection::Service {
 public:
  explicit ReflectionV1Service(std::shared_ptr<ServiceNames> names) : names_(std::move(names)) {}
  grpc::Status ServerReflectionInfo(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<grpc::reflection::v1::ServerReflectionResponse,
                               grpc::reflection::v1::ServerReflectionRequest>* stream) override;

 private:
  std::shared_ptr<ServiceNames> names_;
};

class FallbackService final : public grpc::CallbackGenericService {
 public:
  explicit FallbackService(std::shared_ptr<ServiceNames> names) : names_(std::move(names)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  // The status for a call to `method` ("/pkg.Service/Method") that no
  // registered handler serves.
  static grpc::Status UnknownCall(const std::string& method, const ServiceNames& names);

 private:
  std::shared_ptr<ServiceNames> names_;
};

}  // namespace platform::transport
