/*
 * Wraps the shared skip action for three cert-manager resource types; the selector and action name
 * are fixed here, and the inner action answers both AppliesTo and Execute.
 */
#include "pkg/certmanager/certmanager_restore_action.h"

#include "pkg/base/names.h"

namespace pkg::certmanager {

std::shared_ptr<CertManagerRestoreAction> NewCertManagerRestoreAction(
    const pkg::util::logging::FieldLogger& logger) {
  pkg::plugin::orvanta::ResourceSelector selector;
  selector.IncludedResources = {"challenges.acme.cert-manager.io", "orders.acme.cert-manager.io",
                                "certificaterequests.cert-manager.io"};
  return std::make_shared<CertManagerRestoreAction>(
      pkg::base::NewSkipRestoreAction(logger, pkg::base::kCertManagerRestoreActionName, selector));
}

}  // namespace pkg::certmanager
