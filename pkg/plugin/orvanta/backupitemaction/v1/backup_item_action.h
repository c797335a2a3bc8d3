// The backup item action interface, version 1: an action that sees each item
// of a backup and may change it or name further items, with no asynchronous
// operations. Served by the "generated.BackupItemAction" service. The
// threading, lifetime and error rules of every plugin (Plugin, shared.h)
// apply to each method.
#pragma once

#include <optional>
#include <vector>

#include "pkg/plugin/orvanta/shared.h"
#include "platform/errors/errors.h"

namespace pkg::plugin::orvanta::backupitemaction::v1 {

struct ExecuteResult {
  // None: the host keeps the item exactly as it sent it.
  std::optional<Item> UpdatedItem;
  // Further items the host backs up with this one, in this order.
  std::vector<ResourceIdentifier> AdditionalItems;
};

class BackupItemAction : public virtual Plugin {
 public:
  virtual ~BackupItemAction() = default;
  // Asked when a backup starts: which items Execute is called for.
  virtual platform::errors::Result<ResourceSelector> AppliesTo() = 0;
  // Called once for every selected item, possibly for many at once. An error
  // fails this item's backup; no part of the result is used then.
  virtual platform::errors::Result<ExecuteResult> Execute(const Item& item,
                                                          const Backup& backup) = 0;
};

}  // namespace pkg::plugin::orvanta::backupitemaction::v1
