// The restore item action interface, version 1.
#pragma once

#include "pkg/plugin/orvanta/restore_item_action_shared.h"
#include "platform/errors/errors.h"

namespace pkg::plugin::orvanta::restoreitemaction::v1 {

class RestoreItemAction : public virtual Plugin {
 public:
  virtual ~RestoreItemAction() = default;
  virtual platform::errors::Result<ResourceSelector> AppliesTo() = 0;
  virtual platform::errors::Result<RestoreItemActionExecuteOutput> Execute(
      const RestoreItemActionExecuteInput& input) = 0;
};

}  // namespace pkg::plugin::orvanta::restoreitemaction::v1
