// What every plugin kind adapter shares: the kind's registry (through
// PluginBase) and the registration of the kind's gRPC service, built around
// that registry, on the transport's server. The adapter keeps each service
// object alive for as long as it lives itself (the life of the process).
#pragma once

#include <grpcpp/server_builder.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/plugin/framework/common/plugin_base.h"
#include "pkg/plugin/framework/common/server_mux.h"
#include "platform/transport/transport.h"

namespace pkg::plugin::framework {

template <class ServiceT>
class KindAdapter : public platform::transport::GRPCPlugin {
 public:
  explicit KindAdapter(std::shared_ptr<common::ServerMux> mux) { base_.Mux = std::move(mux); }

  void Register(const std::string& name, common::HandlerInitializer init) {
    base_.Register(name, std::move(init));
  }
  std::vector<std::string> Names() const { return base_.Names(); }
  common::PluginBase& Base() { return base_; }

  platform::errors::Status GRPCServer(grpc::ServerBuilder& builder) override {
    services_.push_back(std::make_unique<ServiceT>(base_.Mux));
    builder.RegisterService(services_.back().get());
    return {};
  }

 private:
  common::PluginBase base_;
  std::vector<std::unique_ptr<ServiceT>> services_;
};

}  // namespace pkg::plugin::framework
