// LevelFlag: the log-level flag. Its allowed values are the level names from
// least to most severe ("trace" ... "panic"); Parse gives the level of the
// current value, or the default level (after logging why) when the value is
// not a level name, which Set never lets happen.
#pragma once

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

}  // namespace pkg::cmd::util::flag
