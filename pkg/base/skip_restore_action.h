// A restore item action that tells Orvanta to skip every item it is given.
// The package and cert-manager restore actions are thin shells around it; the
// selector decides which resources Orvanta hands it.
#pragma once

#include <string>

#include "pkg/plugin/orvanta/restoreitemaction/v1/restore_item_action.h"
#include "pkg/util/logging/logger.h"

namespace pkg::base {

class SkipRestoreAction : public pkg::plugin::orvanta::restoreitemaction::v1::RestoreItemAction {
 public:
  SkipRestoreAction(pkg::util::logging::FieldLogger logger,
                    pkg::plugin::orvanta::ResourceSelector selector);

  platform::errors::Result<pkg::plugin::orvanta::ResourceSelector> AppliesTo() override;
  platform::errors::Result<pkg::plugin::orvanta::RestoreItemActionExecuteOutput> Execute(
      const pkg::plugin::orvanta::RestoreItemActionExecuteInput& input) override;

 private:
  pkg::util::logging::FieldLogger logger;
  pkg::plugin::orvanta::ResourceSelector resourceSelector;
};

// The logger gains "RIA" = pluginName.
std::shared_ptr<SkipRestoreAction> NewSkipRestoreAction(const pkg::util::logging::FieldLogger& logger,
                                                        const std::string& pluginName,
                                                        pkg::plugin::orvanta::ResourceSelector selector);

// Logs an info line when it goes out of scope, also while an exception
// unwinds: the closing line of an action's Execute.
class LogOnExit {
 public:
  LogOnExit(const pkg::util::logging::FieldLogger& logger, std::string_view message,
            std::source_location loc = std::source_location::current())
      : logger_(logger), message_(message), loc_(loc) {}
  ~LogOnExit() { logger_.Infof(pkg::util::logging::Msg(message_, loc_)); }
  LogOnExit(const LogOnExit&) = delete;
  LogOnExit& operator=(const LogOnExit&) = delete;

 private:
  const pkg::util::logging::FieldLogger& logger_;
  std::string_view message_;
  std::source_location loc_;
};

// Logs "plugin executing" now and "plugin execution completed" when it goes
// out of scope, also while an exception unwinds.
class ExecutionLogScope {
 public:
  explicit ExecutionLogScope(const pkg::util::logging::FieldLogger& logger,
                             std::source_location loc = std::source_location::current());
  ~ExecutionLogScope();
  ExecutionLogScope(const ExecutionLogScope&) = delete;
  ExecutionLogScope& operator=(const ExecutionLogScope&) = delete;

 private:
  LogOnExit completed_;
};

}  // namespace pkg::base
