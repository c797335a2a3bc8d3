/*
 * Wraps the shared skip action for two Carvel resource types; the selector and action name are
 * fixed here, and the inner action answers both AppliesTo and Execute.
 */
#include "pkg/carvel/package_restore_action.h"

#include "pkg/base/names.h"

namespace pkg::carvel {

std::shared_ptr<PackageRestoreAction> NewPackageRestoreAction(
    const pkg::util::logging::FieldLogger& logger) {
  pkg::plugin::orvanta::ResourceSelector selector;
  selector.IncludedResources = {"packages.data.packaging.carvel.dev",
                                "packagemetadatas.data.packaging.carvel.dev"};
  return std::make_shared<PackageRestoreAction>(
      pkg::base::NewSkipRestoreAction(logger, pkg::base::kPackageRestoreActionName, selector));
}

}  // namespace pkg::carvel
