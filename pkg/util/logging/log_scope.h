// Opening and closing log lines of an action's call, which must be written
// however the call ends, an exception unwinding it included.
#pragma once

#include <source_location>
#include <string_view>

#include "pkg/util/logging/logger.h"

namespace pkg::util::logging {

// Logs an info line when it goes out of scope, also while an exception
// unwinds: the closing line of an action's Execute.
class LogOnExit {
 public:
  LogOnExit(const FieldLogger& logger, std::string_view message,
            std::source_location loc = std::source_location::current())
      : logger_(logger), message_(message), loc_(loc) {}
  ~LogOnExit() { logger_.Infof(Msg(message_, loc_)); }
  LogOnExit(const LogOnExit&) = delete;
  LogOnExit& operator=(const LogOnExit&) = delete;

 private:
  const FieldLogger& logger_;
  std::string_view message_;
  std::source_location loc_;
};

// Logs "plugin executing" now and "plugin execution completed" when it goes
// out of scope, also while an exception unwinds.
class ExecutionLogScope {
 public:
  explicit ExecutionLogScope(const FieldLogger& logger,
                             std::source_location loc = std::source_location::current());
  ~ExecutionLogScope();
  ExecutionLogScope(const ExecutionLogScope&) = delete;
  ExecutionLogScope& operator=(const ExecutionLogScope&) = delete;

 private:
  LogOnExit completed_;
};

}  // namespace pkg::util::logging
