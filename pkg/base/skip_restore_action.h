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
std::shared_ptr<SkipRestoreAction> NewSkipRestoreAction(
    const pkg::util::logging::FieldLogger& logger, const std::string& pluginName,
    pkg::plugin::orvanta::ResourceSelector selector);

}  // namespace pkg::base
