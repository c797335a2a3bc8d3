// The plugin server: the registries of the eight plugin kinds, registration
// by kind and name, and Serve, which lists the registered plugins for the
// plugin lister and hands every kind's adapter to the plugin transport.
//
// The entry point creates it, registers its plugins and serves:
//
//   auto s = framework::NewServer();
//   s->RegisterRestoreItemAction("orvanta-carvel.dev/package-restore-action",
//                                [](const logging::FieldLogger& log)
//                                    -> Result<std::shared_ptr<orvanta::Plugin>> {
//                                  return std::make_shared<PackageRestoreAction>(log);
//                                })
//       .RegisterBackupItemActionV2(...);
//   return s->Serve();
//
// Registration happens on one thread before Serve; factories run lazily, on
// the first call that names their plugin. An invalid or duplicate name is
// logged ("invalid plugin name %q: %s") and dropped. Serve returns the exit
// status the process should end with (0 after the host's Shutdown); with a
// wrong handshake variable the transport ends the process itself (status 1).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/cmd/server/config/config.h"
#include "pkg/plugin/framework/common/plugin_base.h"
#include "pkg/plugin/framework/common/plugin_kinds.h"
#include "pkg/plugin/framework/common/server_mux.h"
#include "pkg/plugin/framework/plugin_lister.h"
#include "platform/errors/errors.h"

namespace pkg::plugin::framework {

// A minimal command-line flag set: "--name=value", "--name value" and
// "-name=value" forms; "--" ends the flags; other arguments are left alone.
// The plugin process never binds one; it exists for programs built on this
// server that want the host's flags.
class FlagSet {
 public:
  struct Flag {
    std::string name;
    std::string usage;
    std::function<platform::errors::Status(std::string_view)> set;
  };

  void Var(std::string name, std::string usage,
           std::function<platform::errors::Status(std::string_view)> set);
  // Unknown flags are skipped instead of failing the parse.
  void IgnoreUnknownFlags() { ignoreUnknown_ = true; }
  platform::errors::Status Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  const std::vector<Flag>& Flags() const { return flags_; }

 private:
  std::vector<Flag> flags_;
  bool ignoreUnknown_ = false;
  bool parsed_ = false;
};

class Server {
 public:
  using Initializers = std::map<std::string, common::HandlerInitializer>;

  virtual ~Server() = default;

  // Binds "log-level" and "log-format" on flags and keeps the set; Serve
  // parses the program's arguments with it. flags must outlive the server.
  virtual Server& BindFlags(FlagSet& flags) = 0;
  virtual pkg::cmd::server::config::Config& GetConfig() = 0;

  // Register<Kind>(name, factory) registers one plugin of the kind;
  // Register<Plural>(map) each entry of the map, in no defined order. One pair
  // per row of ORVANTA_PLUGIN_KINDS: RegisterRestoreItemAction,
  // RegisterRestoreItemActions, RegisterBackupItemActionV2,
  // RegisterBackupItemActionsV2, and so on.
#define ORVANTA_PLUGIN_KIND_REGISTRATION(Kind, Plural, ...)                          \
  Server& Register##Kind(const std::string& name, common::HandlerInitializer init) { \
    plugins(common::PluginKindIndex::Kind).Register(name, std::move(init));          \
    return *this;                                                                    \
  }                                                                                  \
  Server& Register##Plural(const Initializers& m) {                                  \
    for (const auto& [name, init] : m) Register##Kind(name, init);                   \
    return *this;                                                                    \
  }
  ORVANTA_PLUGIN_KINDS(ORVANTA_PLUGIN_KIND_REGISTRATION)
#undef ORVANTA_PLUGIN_KIND_REGISTRATION

  // The program's arguments. Without this call Serve reads them from
  // /proc/self/cmdline. Argument 0 becomes the Command of every listed plugin.
  virtual Server& SetArgs(int argc, char** argv) = 0;

  // Sets the log level, lists the plugins and serves until the host shuts the
  // process down. Returns the exit status.
  virtual int Serve() = 0;

 protected:
  // The registry side of the kind's adapter, which the registration forms
  // above fill.
  virtual common::PluginBase& plugins(common::PluginKindIndex kind) = 0;
};

// A server with a new process logger (JSON on the current standard error,
// level info), the default configuration and an empty registry per kind.
// gRPC's one-time set-up begins in the background at once, so create the
// server before other start-up work; destroying it waits for that set-up.
std::shared_ptr<Server> NewServer();

// The listed plugins of one kind: one record per name (names as the registry
// gives them, sorted), each with command and kind.
std::vector<PluginIdentifier> getNames(const std::string& command, const common::PluginKind& kind,
                                       const std::vector<std::string>& names);

}  // namespace pkg::plugin::framework
