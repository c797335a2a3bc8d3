// What every plugin kind adapter shares: the kind's registry (through
// PluginBase) and the registration of the kind's gRPC service, built around
// that registry, on the transport's server. The adapter keeps each service
// object alive for as long as it lives itself (the life of the process).
#pragma once

#include <grpcpp/server_builder.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/plugin/framework/common/plugin_base.h"
#include "pkg/plugin/framework/common/server_mux.h"
#include "platform/transport/transport.h"

namespace pkg::plugin::framework {

// The part of an adapter the plugin server drives without knowing the kind.
class KindAdapterBase : public platform::transport::GRPCPlugin {
 public:
  explicit KindAdapterBase(std::shared_ptr<common::ServerMux> mux) { base_.Mux = std::move(mux); }

  std::vector<std::string> Names() const { return base_.Names(); }
  // Where the plugin server registers the kind's plugins.
  common::PluginBase& Base() { return base_; }

 protected:
  common::PluginBase base_;
};

// ServiceT is constructed from the registry and the kind's "is not" text
// (PluginService).
template <class ServiceT>
class KindAdapter final : public KindAdapterBase {
 public:
  KindAdapter(std::shared_ptr<common::ServerMux> mux, std::string_view notA)
      : KindAdapterBase(std::move(mux)), notA_(notA) {}

  platform::errors::Status GRPCServer(grpc::ServerBuilder& builder) override {
    services_.push_back(std::make_unique<ServiceT>(base_.Mux, notA_));
    builder.RegisterService(services_.back().get());
    return {};
  }

 private:
  std::string notA_;
  std::vector<std::unique_ptr<ServiceT>> services_;
};

}  // namespace pkg::plugin::framework
