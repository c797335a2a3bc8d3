// PluginBase: what every plugin kind adapter shares, its kind's registry.
// The adapter forwards registration and lookups here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/plugin/framework/common/server_mux.h"

namespace pkg::plugin::framework::common {

struct PluginBase {
  // Used only where an adapter serves the host's side of the protocol; never
  // set in the plugin process.
  pkg::util::logging::FieldLogger* ClientLogger = nullptr;
  std::shared_ptr<ServerMux> Mux;

  void Register(const std::string& name, HandlerInitializer init) {
    Mux->Register(name, std::move(init));
  }
  std::vector<std::string> Names() const { return Mux->Names(); }
  platform::errors::Result<std::shared_ptr<pkg::plugin::orvanta::Plugin>> GetHandler(
      const std::string& name) {
    return Mux->GetHandler(name);
  }
};

}  // namespace pkg::plugin::framework::common
