// Skips Carvel packages and package metadata on restore: kapp-controller
// recreates them from their repositories, so restoring them only collides.
#pragma once

#include <memory>

#include "pkg/base/skip_restore_action.h"

namespace pkg::carvel {

class PackageRestoreAction : public pkg::plugin::orvanta::restoreitemaction::v1::RestoreItemAction {
 public:
  explicit PackageRestoreAction(std::shared_ptr<pkg::base::SkipRestoreAction> action)
      : action_(std::move(action)) {}
  platform::errors::Result<pkg::plugin::orvanta::ResourceSelector> AppliesTo() override {
    return action_->AppliesTo();
  }
  platform::errors::Result<pkg::plugin::orvanta::RestoreItemActionExecuteOutput> Execute(
      const pkg::plugin::orvanta::RestoreItemActionExecuteInput& input) override {
    return action_->Execute(input);
  }

 private:
  std::shared_ptr<pkg::base::SkipRestoreAction> action_;
};

std::shared_ptr<PackageRestoreAction> NewPackageRestoreAction(
    const pkg::util::logging::FieldLogger& logger);

}  // namespace pkg::carvel
