// Skips the transient cert-manager resources on restore (ACME challenges and
// orders, certificate requests): cert-manager makes new ones as it needs them.
#pragma once

#include <memory>

#include "pkg/base/skip_restore_action.h"

namespace pkg::certmanager {

class CertManagerRestoreAction
    : public pkg::plugin::orvanta::restoreitemaction::v1::RestoreItemAction {
 public:
  explicit CertManagerRestoreAction(std::shared_ptr<pkg::base::SkipRestoreAction> action)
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

std::shared_ptr<CertManagerRestoreAction> NewCertManagerRestoreAction(
    const pkg::util::logging::FieldLogger& logger);

}  // namespace pkg::certmanager
