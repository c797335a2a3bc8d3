// Input and output of a restore item action's Execute.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/plugin/orvanta/shared.h"

namespace pkg::plugin::orvanta {

struct RestoreItemActionExecuteInput {
  ::pkg::plugin::orvanta::Item Item;
  ::pkg::plugin::orvanta::Item ItemFromBackup;
  ::pkg::plugin::orvanta::Restore Restore;
};

// The With methods change this object and return it, so calls can be chained:
// WithOperationID("op-1").WithItemsWait() sets both fields. On a temporary, copy the result; a
// kept reference would dangle.
struct RestoreItemActionExecuteOutput {
  std::optional<Item> UpdatedItem;  // none: restore the item as received
  std::vector<ResourceIdentifier> AdditionalItems;
  bool SkipRestore = false;
  std::string OperationID;
  bool WaitForAdditionalItems = false;
  int64_t AdditionalItemsReadyTimeout = 0;  // nanoseconds

  // Sets the flag only; an UpdatedItem or AdditionalItems already present stay in the output.
  RestoreItemActionExecuteOutput& WithoutRestore() {
    SkipRestore = true;
    return *this;
  }
  RestoreItemActionExecuteOutput& WithOperationID(std::string id) {
    OperationID = std::move(id);
    return *this;
  }
  // Leaves AdditionalItemsReadyTimeout as it is, 0 unless set separately.
  RestoreItemActionExecuteOutput& WithItemsWait() {
    WaitForAdditionalItems = true;
    return *this;
  }
};

}  // namespace pkg::plugin::orvanta
