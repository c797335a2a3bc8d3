// LevelFlag: the log-level flag. Its allowed values are the level names from
// least to most severe ("trace" ... "panic"); Parse gives the level of the
// current value, or the default level (after logging why) when the value is
// not a level name, which Set never lets happen.
//
// LogLevelFromEnv: the level an operator sets in the environment
// (ORVANTA_CARVEL_LOG_LEVEL), the programs' only way to change it, since they
// bind no command-line option.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/cmd/util/flag/enum.h"
#include "pkg/util/logging/logger.h"

namespace pkg::cmd::util::flag {

// "trace", "debug", "info", "warning", "error", "fatal", "panic".
const std::vector<std::string>& SortedLogLevels();

class LevelFlag : public Enum {
 public:
  explicit LevelFlag(pkg::util::logging::Level defaultLevel);
  pkg::util::logging::Level Parse() const;
  pkg::util::logging::Level Default() const { return defaultValue_; }

 private:
  pkg::util::logging::Level defaultValue_;
};

// A LevelFlag whose value and default are level.
LevelFlag LogLevelFlag(pkg::util::logging::Level level);

inline constexpr char kLogLevelEnv[] = "ORVANTA_CARVEL_LOG_LEVEL";

// The level ORVANTA_CARVEL_LOG_LEVEL names, in any letter case ("debug",
// "Warning", "WARN", as ParseLevel reads them); nullopt when it is unset or
// empty, so the caller's default stands. Any other text is an error:
// `invalid ORVANTA_CARVEL_LOG_LEVEL: unknown log level "verbose" (trace,
// debug, info, warning, error, fatal or panic)`.
platform::errors::Result<std::optional<pkg::util::logging::Level>> LogLevelFromEnv();

}  // namespace pkg::cmd::util::flag
