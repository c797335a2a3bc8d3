// Backs up a PackageInstall together with what it needs to be reinstalled:
// its App, its service account, the secrets of its values, the secrets and
// config maps its App's fetch and template sections name, and the App config
// map ("<app>.app"). Only the App and the App config map are fetched; the
// others are named. The returned PackageInstall carries
// "backup.orvanta.io/must-include-additional-items".
#pragma once

#include <memory>
#include <vector>

#include "pkg/carvel/cluster_reads.h"
#include "pkg/plugin/orvanta/backupitemaction/v2/backup_item_action.h"
#include "pkg/resources/resources.h"
#include "pkg/util/logging/logger.h"

namespace pkg::carvel {

class PackageInstallBackupItemAction
    : public pkg::plugin::orvanta::backupitemaction::v2::BackupItemAction {
 public:
  PackageInstallBackupItemAction(pkg::util::logging::FieldLogger logger,
                                 std::shared_ptr<ClusterReader> crClient)
      : logger(std::move(logger)), crClient(std::move(crClient)) {}

  platform::errors::Result<pkg::plugin::orvanta::ResourceSelector> AppliesTo() override;
  platform::errors::Status Cancel(const std::string& operationID,
                                  const pkg::plugin::orvanta::Backup& backup) override;
  platform::errors::Result<pkg::plugin::orvanta::backupitemaction::v2::ExecuteResult> Execute(
      const pkg::plugin::orvanta::Item& item, const pkg::plugin::orvanta::Backup& backup) override;
  std::string Name() override;
  platform::errors::Result<pkg::plugin::orvanta::OperationProgress> Progress(
      const std::string& operationID, const pkg::plugin::orvanta::Backup& backup) override;

 private:
  platform::errors::Result<pkg::resources::App> getAssociatedApp(
      const pkg::resources::PackageInstall& pkgi);
  std::vector<pkg::plugin::orvanta::ResourceIdentifier> getResourceFromAppSpec(
      const pkg::resources::App& app);
  platform::errors::Result<pkg::plugin::orvanta::ResourceIdentifier> getPkgiAssociatedCmID(
      const pkg::plugin::orvanta::ResourceIdentifier& appID);

  pkg::util::logging::FieldLogger logger;
  std::shared_ptr<ClusterReader> crClient;
};

std::shared_ptr<PackageInstallBackupItemAction> NewPackageInstallBackupItemAction(
    const pkg::util::logging::FieldLogger& logger, std::shared_ptr<ClusterReader> crClient);

// The secrets of an App's imgpkgBundle fetches and ytt value sources, in order.
std::vector<pkg::plugin::orvanta::ResourceIdentifier> secretRefs(
    const pkg::resources::App& app, const pkg::util::logging::FieldLogger& logger);
// The config maps of an App's ytt value sources, in order.
std::vector<pkg::plugin::orvanta::ResourceIdentifier> configMapRefs(
    const pkg::resources::App& app, const pkg::util::logging::FieldLogger& logger);

}  // namespace pkg::carvel
