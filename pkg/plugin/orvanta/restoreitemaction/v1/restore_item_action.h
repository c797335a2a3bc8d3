// The restore item action interface, version 1, served by the
// "generated.RestoreItemAction" service. The threading, lifetime and error
// rules of every plugin (Plugin, shared.h) apply to each method.
#pragma once

#include "pkg/plugin/orvanta/restore_item_action_shared.h"
#include "platform/errors/errors.h"

namespace pkg::plugin::orvanta::restoreitemaction::v1 {

class RestoreItemAction : public virtual Plugin {
 public:
  virtual ~RestoreItemAction() = default;
  // Asked when a restore starts: which items Execute is called for.
  virtual platform::errors::Result<ResourceSelector> AppliesTo() = 0;
  // Called once for every selected item of a restore, possibly for many at
  // once. An error fails this item's restore; no part of the output is used
  // then. The version-1 reply has no place for the output's OperationID,
  // WaitForAdditionalItems and AdditionalItemsReadyTimeout: they are dropped.
  virtual platform::errors::Result<RestoreItemActionExecuteOutput> Execute(
      const RestoreItemActionExecuteInput& input) = 0;
};

}  // namespace pkg::plugin::orvanta::restoreitemaction::v1
