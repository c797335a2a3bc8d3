// The backup item action interface, version 2.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/plugin/orvanta/shared.h"
#include "platform/errors/errors.h"

namespace pkg::plugin::orvanta::backupitemaction::v2 {

struct ExecuteResult {
  std::optional<Item> UpdatedItem;  // none: the item as received
  std::vector<ResourceIdentifier> AdditionalItems;
  std::string OperationID;
  std::vector<ResourceIdentifier> PostOperationItems;
};

class BackupItemAction : public virtual Plugin {
 public:
  virtual ~BackupItemAction() = default;
  virtual platform::errors::Result<ResourceSelector> AppliesTo() = 0;
  virtual platform::errors::Status Cancel(const std::string& operationID, const Backup& backup) = 0;
  virtual platform::errors::Result<ExecuteResult> Execute(const Item& item, const Backup& backup) = 0;
  virtual std::string Name() = 0;
  virtual platform::errors::Result<OperationProgress> Progress(const std::string& operationID,
                                                               const Backup& backup) = 0;
};

}  // namespace pkg::plugin::orvanta::backupitemaction::v2
