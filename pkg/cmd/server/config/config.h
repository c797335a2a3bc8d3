// The server configuration. The plugin process reads only LogLevel (set on the
// process logger when serving starts); LogFormat is bound as a flag for
// parity with the host but the plugin always logs JSON.
#pragma once

#include "pkg/cmd/util/flag/format.h"
#include "pkg/cmd/util/flag/log_level.h"

namespace pkg::cmd::server::config {

struct Config {
  pkg::cmd::util::flag::LevelFlag LogLevel =
      pkg::cmd::util::flag::LogLevelFlag(pkg::util::logging::Level::Info);
  pkg::cmd::util::flag::FormatFlag LogFormat = pkg::cmd::util::flag::NewFormatFlag();
};

// The defaults: LogLevel "info", LogFormat "text".
inline Config GetDefaultConfig() { return Config{}; }

}  // namespace pkg::cmd::server::config
