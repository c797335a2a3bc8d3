// The process side of Orvanta's plugin protocol: handshake variable, Unix
// socket, optional automatic mutual TLS, the handshake line on standard
// output, gRPC with health, reflection (v1 and v1alpha), broker, controller
// and stdio services, SIGINT handling, and the exit statuses the host relies
// on. It knows nothing of the plugins it carries: each one registers its own
// gRPC service through GRPCPlugin.
#pragma once

#include <grpcpp/server_builder.h>

#include <map>
#include <memory>
#include <string>

#include "platform/errors/errors.h"

namespace platform::transport {

// A plugin kind as the transport sees it.
class GRPCPlugin {
 public:
  virtual ~GRPCPlugin() = default;
  // Registers the kind's service on the builder. The plugin keeps the service
  // object alive for the life of the process.
  virtual errors::Status GRPCServer(grpc::ServerBuilder& builder) = 0;
  // The transport's older net/rpc protocol is refused.
  virtual errors::Status Server() { return errors::Fail(errors::Errorf("net/rpc is not supported")); }
};

struct HandshakeConfig {
  int ProtocolVersion = 2;
  std::string MagicCookieKey;    // "ORVANTA_PLUGIN"
  std::string MagicCookieValue;  // "hello"
};

struct ServeConfig {
  HandshakeConfig Handshake;
  // Kind name -> plugin. Every entry registers its service.
  std::map<std::string, std::shared_ptr<GRPCPlugin>> Plugins;
};

// Serves until Shutdown (returns 0), or ends the process itself where the
// protocol says so (wrong cookie: exit 1). Returns the exit status the caller
// should exit with: 0 after Shutdown; 1 when socket, TLS or gRPC set-up fails
// or the server stops with an error.
int Serve(const ServeConfig& config);

}  // namespace platform::transport
