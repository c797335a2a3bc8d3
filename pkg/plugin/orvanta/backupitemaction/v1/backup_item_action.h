// The backup item action interface, version 1: an action that sees each item
// of a backup and may change it or name further items, with no asynchronous
// operations. Served by the "generated.BackupItemAction" service.
#pragma once

#include <optional>
#include <vector>

#include "pkg/plugin/orvanta/shared.h"
#include "platform/errors/errors.h"

namespace pkg::plugin::orvanta::backupitemaction::v1 {

struct ExecuteResult {
  std::optional<Item> UpdatedItem;  // none: the item as received
  std::vector<ResourceIdentifier> AdditionalItems;
};

class BackupItemAction : public virtual Plugin {
 public:
  virtual ~BackupItemAction() = default;
  virtual platform::errors::Result<ResourceSelector> AppliesTo() = 0;
  virtual platform::errors::Result<ExecuteResult> Execute(const Item& item,
                                                          const Backup& backup) = 0;
};

}  // namespace pkg::plugin::orvanta::backupitemaction::v1
