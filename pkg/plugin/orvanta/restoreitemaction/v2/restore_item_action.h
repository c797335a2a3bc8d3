// The restore item action interface, version 2: version 1 plus asynchronous
// operations (Progress, Cancel) and waiting for additional items. Served by
// the "v2.RestoreItemAction" service. The threading, lifetime and error rules
// of every plugin (Plugin, shared.h) apply to each method.
#pragma once

#include <string>
#include <vector>

#include "pkg/plugin/orvanta/restore_item_action_shared.h"
#include "platform/errors/errors.h"

namespace pkg::plugin::orvanta::restoreitemaction::v2 {

class RestoreItemAction : public virtual Plugin {
 public:
  virtual ~RestoreItemAction() = default;
  // Asked when a restore starts: which items Execute is called for.
  virtual platform::errors::Result<ResourceSelector> AppliesTo() = 0;
  // Polled by the host after an Execute that asked it to wait for its
  // additional items (WaitForAdditionalItems), until true or the timeout. An
  // error fails that poll.
  virtual platform::errors::Result<bool> AreAdditionalItemsReady(
      const std::vector<ResourceIdentifier>& additionalItems, const Restore& restore) = 0;
  // Called when the host stops an operation that Execute started. An error
  // fails that call.
  virtual platform::errors::Status Cancel(const std::string& operationID,
                                          const Restore& restore) = 0;
  // Called once for every selected item, possibly for many at once. An error
  // fails this item's restore; no part of the output is used then. An output
  // without UpdatedItem restores the item as the host sent it.
  virtual platform::errors::Result<RestoreItemActionExecuteOutput> Execute(
      const RestoreItemActionExecuteInput& input) = 0;
  // Never called by the host: the wire has no method for it.
  virtual std::string Name() = 0;
  // Polled by the host for an operation that Execute started. An error fails
  // that poll.
  virtual platform::errors::Result<OperationProgress> Progress(const std::string& operationID,
                                                               const Restore& restore) = 0;
};

}  // namespace pkg::plugin::orvanta::restoreitemaction::v2
