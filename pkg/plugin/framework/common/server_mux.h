// ServerMux: the registry of one plugin kind. It maps plugin names to
// factories and keeps the object each factory made, so that every call for a
// name after the first reuses one object.
//
// Registration happens on one thread before serving. GetHandler may be called
// from any number of threads at once: for a given name the factory runs at
// most once at a time, its object is cached on success, and a failed factory
// caches nothing, so the next call tries it again.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/plugin/framework/common/plugin_kinds.h"
#include "pkg/plugin/orvanta/shared.h"
#include "pkg/util/logging/logger.h"
#include "platform/errors/errors.h"

namespace pkg::plugin::framework::common {

// A plugin factory: builds the plugin object from the server's field logger.
using HandlerInitializer =
    std::function<platform::errors::Result<std::shared_ptr<pkg::plugin::orvanta::Plugin>>(
        const pkg::util::logging::FieldLogger&)>;

class ServerMux {
 public:
  ServerMux(pkg::util::logging::FieldLogger log, PluginKind kind);

  // Stores the factory under name. An invalid or duplicate name is logged at
  // error level ("invalid plugin name %q: %s") and dropped.
  void Register(const std::string& name, HandlerInitializer f);

  // Registered names, ascending by byte value.
  std::vector<std::string> Names() const;

  // The object for name: from the cache, else made by its factory (which is
  // given ServerLog). Unknown names give "<kind> plugin: <name> was not found
  // or has an invalid name format" (with a stack); a factory's error is
  // returned unchanged.
  platform::errors::Result<std::shared_ptr<pkg::plugin::orvanta::Plugin>> GetHandler(
      const std::string& name);

  const PluginKind& Kind() const { return kind_; }
  const pkg::util::logging::FieldLogger& ServerLog() const { return serverLog_; }

 private:
  PluginKind kind_;
  std::map<std::string, HandlerInitializer> initializers_;
  std::map<std::string, std::shared_ptr<pkg::plugin::orvanta::Plugin>> handlers_;
  pkg::util::logging::FieldLogger serverLog_;
  // Readers share the cache; the first call for a name takes it exclusively
  // for the lookup, the factory call and the cache write.
  mutable std::shared_mutex mu_;
};

std::shared_ptr<ServerMux> NewServerMux(pkg::util::logging::FieldLogger log, PluginKind kind);

// Checks a plugin name: "<DNS subdomain>/<non-empty name>", not among existing.
platform::errors::Status ValidatePluginName(const std::string& name,
                                            const std::vector<std::string>& existing);

}  // namespace pkg::plugin::framework::common
