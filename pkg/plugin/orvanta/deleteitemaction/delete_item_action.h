// The delete item action interface: called for each item of a backup that is
// being deleted. Served by the "generated.DeleteItemAction" service.
#pragma once

#include "pkg/plugin/orvanta/shared.h"
#include "platform/errors/errors.h"

namespace pkg::plugin::orvanta::deleteitemaction {

struct DeleteItemActionExecuteInput {
  ::pkg::plugin::orvanta::Item Item;
  ::pkg::plugin::orvanta::Backup Backup;
};

class DeleteItemAction : public virtual Plugin {
 public:
  virtual ~DeleteItemAction() = default;
  virtual platform::errors::Result<ResourceSelector> AppliesTo() = 0;
  virtual platform::errors::Status Execute(const DeleteItemActionExecuteInput& input) = 0;
};

}  // namespace pkg::plugin::orvanta::deleteitemaction
