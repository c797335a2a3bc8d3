// The plugin lister: the list of plugins the process serves, fixed when
// serving starts, and the "generated.PluginLister" service that hands it to
// the host. A record whose kind is not one of the eight plugin kinds fails
// the whole call with "invalid plugin kind: <kind>"; the lister's own errors
// go back as plain errors (code Unknown, no details). The list is only read
// after creation, so calls need no lock.
#pragma once

#include <grpcpp/server_builder.h>

#include <memory>
#include <string>
#include <vector>

#include "PluginLister.grpc.pb.h"
#include "platform/errors/errors.h"
#include "platform/transport/transport.h"

namespace pkg::plugin::framework {

// One registered plugin as the lister reports it.
struct PluginIdentifier {
  std::string Command;  // the program's argument 0
  std::string Kind;
  std::string Name;
  bool operator==(const PluginIdentifier&) const = default;
};

class PluginLister {
 public:
  virtual ~PluginLister() = default;
  virtual platform::errors::Result<std::vector<PluginIdentifier>> ListPlugins() const = 0;
};

// A lister that returns plugins, in their order, and no error.
std::shared_ptr<PluginLister> NewPluginLister(std::vector<PluginIdentifier> plugins);

// The list is data already in memory, so the method answers on gRPC's own
// callback thread, without a hand-off.
class PluginListerGRPCServer final : public generated::PluginLister::CallbackService {
 public:
  explicit PluginListerGRPCServer(std::shared_ptr<PluginLister> lister)
      : lister_(std::move(lister)) {}
  grpc::ServerUnaryReactor* ListPlugins(grpc::CallbackServerContext* ctx,
                                        const generated::Empty* req,
                                        generated::ListPluginsResponse* resp) override;

 private:
  grpc::Status List(generated::ListPluginsResponse* resp);

  std::shared_ptr<PluginLister> lister_;
};

// The adapter of the kind PluginLister: it holds the lister instead of a
// registry and registers the service on the transport's server.
class PluginListerPlugin : public platform::transport::GRPCPlugin {
 public:
  explicit PluginListerPlugin(std::shared_ptr<PluginLister> lister) : lister_(std::move(lister)) {}
  platform::errors::Status GRPCServer(grpc::ServerBuilder& builder) override;

 private:
  std::shared_ptr<PluginLister> lister_;
  std::unique_ptr<PluginListerGRPCServer> service_;
};

std::shared_ptr<PluginListerPlugin> NewPluginListerPlugin(std::shared_ptr<PluginLister> lister);

}  // namespace pkg::plugin::framework
