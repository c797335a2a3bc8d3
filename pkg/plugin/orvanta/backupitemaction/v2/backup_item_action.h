// The backup item action interface, version 2, served by the
// "v2.BackupItemAction" service. The threading, lifetime and error rules of
// every plugin (Plugin, shared.h) apply to each method.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/plugin/orvanta/shared.h"
#include "platform/errors/errors.h"

namespace pkg::plugin::orvanta::backupitemaction::v2 {

struct ExecuteResult {
  // None: the host keeps the item exactly as it sent it (the reply carries the
  // request's bytes). Set: the host backs up this content instead.
  std::optional<Item> UpdatedItem;
  // Further items the host backs up with this one, in this order.
  std::vector<ResourceIdentifier> AdditionalItems;
  // Empty: no asynchronous operation was started.
  std::string OperationID;
  // Items the host backs up once the operation has finished.
  std::vector<ResourceIdentifier> PostOperationItems;
};

class BackupItemAction : public virtual Plugin {
 public:
  virtual ~BackupItemAction() = default;
  // Asked when a backup starts: which items Execute is called for. An error
  // fails the question for this action.
  virtual platform::errors::Result<ResourceSelector> AppliesTo() = 0;
  // Called when the host stops an operation that Execute started. An error
  // fails that call.
  virtual platform::errors::Status Cancel(const std::string& operationID, const Backup& backup) = 0;
  // Called once for every item of a backup that AppliesTo selects, possibly
  // for many items at once. An error fails this item's backup; no part of the
  // result is used then.
  virtual platform::errors::Result<ExecuteResult> Execute(const Item& item,
                                                          const Backup& backup) = 0;
  // Never called by the host: the wire has no method for it.
  virtual std::string Name() = 0;
  // Polled by the host for an operation that Execute started (operationID as
  // Execute returned it). An error fails that poll.
  virtual platform::errors::Result<OperationProgress> Progress(const std::string& operationID,
                                                               const Backup& backup) = 0;
};

}  // namespace pkg::plugin::orvanta::backupitemaction::v2
