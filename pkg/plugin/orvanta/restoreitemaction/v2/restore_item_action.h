// The restore item action interface, version 2: version 1 plus asynchronous
// operations (Progress, Cancel) and waiting for additional items. Served by
// the "v2.RestoreItemAction" service.
#pragma once

#include <string>
#include <vector>

#include "pkg/plugin/orvanta/restore_item_action_shared.h"
#include "platform/errors/errors.h"

namespace pkg::plugin::orvanta::restoreitemaction::v2 {

class RestoreItemAction : public virtual Plugin {
 public:
  virtual ~RestoreItemAction() = default;
  virtual platform::errors::Result<ResourceSelector> AppliesTo() = 0;
  virtual platform::errors::Result<bool> AreAdditionalItemsReady(
      const std::vector<ResourceIdentifier>& additionalItems, const Restore& restore) = 0;
  virtual platform::errors::Status Cancel(const std::string& operationID,
                                          const Restore& restore) = 0;
  virtual platform::errors::Result<RestoreItemActionExecuteOutput> Execute(
      const RestoreItemActionExecuteInput& input) = 0;
  virtual std::string Name() = 0;
  virtual platform::errors::Result<OperationProgress> Progress(const std::string& operationID,
                                                               const Restore& restore) = 0;
};

}  // namespace pkg::plugin::orvanta::restoreitemaction::v2
