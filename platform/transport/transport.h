// The process side of Orvanta's plugin protocol: handshake variable, Unix
// socket, optional automatic mutual TLS, the handshake line on standard
// output, gRPC with health, reflection (v1 and v1alpha), broker, controller
// and stdio services, SIGINT handling, and the exit statuses the host relies
// on. It knows nothing of the plugins it carries: each one registers its own
// gRPC service through GRPCPlugin. On every service, a request that does not
// parse as its method's message is answered as the host's servers answer it
// (decode_errors.h).
#pragma once

#include <grpcpp/server_builder.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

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
  virtual errors::Status Server() {
    return errors::Fail(errors::Errorf("net/rpc is not supported"));
  }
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
  // Called once on Serve's thread when serving has begun: after the
  // handshake line, with fd 1 and fd 2 already captured for plugin.GRPCStdio.
  // It must return promptly (Shutdown is not handled until it does). For test
  // programs and tools; the plugin process leaves it empty.
  std::function<void()> OnServing;
};

// A descriptor of the standard error the process was started with, taken on
// the first call and kept open for the life of the process. Serve redirects
// fd 2 into a pipe once the handshake line is out; a logger that must keep
// writing to the real standard error takes its descriptor from here (or dups
// fd 2 itself before Serve).
int OriginalStderr();

// gRPC's one-time set-up (grpc_init starts its executor, timer and event
// engine threads) begun on a background thread, so that the work a process
// does before Serve, such as reading its cluster settings, runs alongside it.
// Serve needs nothing from the handle: its first gRPC call waits for the
// set-up to finish. Destroying the handle waits for the set-up and releases
// its reference, so a process that ends without serving never exits while
// gRPC is still starting.
class RuntimeWarmUp {
 public:
  RuntimeWarmUp();
  ~RuntimeWarmUp();
  RuntimeWarmUp(const RuntimeWarmUp&) = delete;
  RuntimeWarmUp& operator=(const RuntimeWarmUp&) = delete;

 private:
  std::thread thread_;  // not joinable when no thread could be started
};

// Serves until Shutdown (returns 0), or ends the process itself where the
// protocol says so (wrong cookie: exit 1). Returns the exit status the caller
// should exit with: 0 after Shutdown; 1 when socket, TLS or gRPC set-up fails
// or the server stops with an error. At Shutdown and at SIGTERM the child
// processes tracked in platform/util/process_groups.h are killed and reaped
// first.
int Serve(const ServeConfig& config);

}  // namespace platform::transport
