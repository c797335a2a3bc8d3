/*
 * Tells the host which plugins this process offers. The list is handed in once through
 * NewPluginLister; a call then gets its own copy, checks the kinds and fills the reply.
 * PluginListerPlugin builds the service around the shared lister and registers it while the server
 * is being built.
 */
#include "pkg/plugin/framework/plugin_lister.h"

#include <algorithm>

#include "pkg/plugin/framework/common/plugin_kinds.h"
#include "platform/fmt/fmt.h"

namespace pkg::plugin::framework {
namespace {

class pluginLister : public PluginLister {
 public:
  explicit pluginLister(std::vector<PluginIdentifier> plugins) : plugins_(std::move(plugins)) {}
  platform::errors::Result<std::vector<PluginIdentifier>> ListPlugins() const override {
    // Returns a copy, so callers can change theirs without affecting later calls.
    return plugins_;
  }

 private:
  const std::vector<PluginIdentifier> plugins_;
};

bool isPluginKind(const std::string& kind) {
  const auto& kinds = common::AllPluginKinds();
  // The match is exact, including case.
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

}  // namespace

std::shared_ptr<PluginLister> NewPluginLister(std::vector<PluginIdentifier> plugins) {
  return std::make_shared<pluginLister>(std::move(plugins));
}

grpc::ServerUnaryReactor* PluginListerGRPCServer::ListPlugins(
    grpc::CallbackServerContext* ctx, const generated::Empty*,
    generated::ListPluginsResponse* resp) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  // List runs to its end before Finish is called, so resp is complete when gRPC sends it. The
  // context owns the default reactor, so nothing here frees it.
  reactor->Finish(List(resp));
  return reactor;
}

grpc::Status PluginListerGRPCServer::List(generated::ListPluginsResponse* resp) {
  auto list = lister_->ListPlugins();
  if (!list) return grpc::Status(grpc::StatusCode::UNKNOWN, list.error().Text());
  // Check every record before filling the reply: a bad kind fails the whole
  // call, with no partial list.
  for (const auto& p : *list) {
    if (!isPluginKind(p.Kind)) {
      return grpc::Status(grpc::StatusCode::UNKNOWN,
                          platform::fmt::Sprintf("invalid plugin kind: %s", p.Kind));
    }
  }
  for (const auto& p : *list) {
    auto* id = resp->add_plugins();
    id->set_command(p.Command);
    id->set_kind(p.Kind);
    id->set_name(p.Name);
  }
  return grpc::Status::OK;
}

platform::errors::Status PluginListerPlugin::GRPCServer(grpc::ServerBuilder& builder) {
  // RegisterService takes a plain pointer without ownership, so service_ must keep the object
  // alive while the server runs. Call this once per adapter: a second call would destroy the
  // service registered by the first.
  service_ = std::make_unique<PluginListerGRPCServer>(lister_);
  builder.RegisterService(service_.get());
  return {};
}

std::shared_ptr<PluginListerPlugin> NewPluginListerPlugin(std::shared_ptr<PluginLister> lister) {
  return std::make_shared<PluginListerPlugin>(std::move(lister));
}

}  // namespace pkg::plugin::framework
