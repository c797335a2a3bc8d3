// Marks restored CSI volume snapshots that kapp labels with
// "kapp.k14s.io/owned-for-deletion", so that kapp deletes them together with
// their app instead of leaving them behind.
#pragma once

#include <memory>

#include "pkg/plugin/orvanta/restoreitemaction/v1/restore_item_action.h"
#include "pkg/util/logging/logger.h"

namespace pkg::carvel {

class VolumeSnapshotRestoreAction
    : public pkg::plugin::orvanta::restoreitemaction::v1::RestoreItemAction {
 public:
  explicit VolumeSnapshotRestoreAction(pkg::util::logging::FieldLogger logger)
      : logger(std::move(logger)) {}

  platform::errors::Result<pkg::plugin::orvanta::ResourceSelector> AppliesTo() override;
  // Returns the snapshot re-encoded through its typed shape with the
  // annotation set to "" (any other annotation kept).
  platform::errors::Result<pkg::plugin::orvanta::RestoreItemActionExecuteOutput> Execute(
      const pkg::plugin::orvanta::RestoreItemActionExecuteInput& input) override;

 private:
  pkg::util::logging::FieldLogger logger;
};

std::shared_ptr<VolumeSnapshotRestoreAction> NewVolumeSnapshotRestoreAction(
    const pkg::util::logging::FieldLogger& logger);

}  // namespace pkg::carvel
