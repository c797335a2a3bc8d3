// Backs up a kapp-labelled namespace together with the PackageInstall whose
// App deployed into it: the App is found by its associated-resources label,
// the PackageInstall through the App's owner reference (or the App's name).
// The returned namespace carries "backup.orvanta.io/must-include-additional-items".
//
// A namespace outside the backup's namespace filter, or without the kapp
// label, passes through untouched. A labelled namespace whose App or
// PackageInstall cannot be found fails its backup item.
//
// Each labelled namespace lists every App of the cluster, unless an App list
// time-to-live is given: then the namespaces of one backup share an index of
// one App list (app_index.h) for that long. The App found is the same either
// way for an App that exists throughout the call: a label the index does not
// know is looked up in a list made after the call began before the action
// gives up. The index is the one thing the action keeps between calls.
#pragma once

#include <chrono>
#include <memory>

#include "pkg/carvel/app_index.h"
#include "pkg/carvel/cluster_reads.h"
#include "pkg/plugin/orvanta/backupitemaction/v2/backup_item_action.h"
#include "pkg/resources/resources.h"
#include "pkg/util/logging/logger.h"

namespace pkg::carvel {

class NamespaceBackupItemAction
    : public pkg::plugin::orvanta::backupitemaction::v2::BackupItemAction {
 public:
  // appIndexes null: every labelled namespace lists the Apps itself.
  NamespaceBackupItemAction(pkg::util::logging::FieldLogger logger,
                            std::shared_ptr<ClusterReader> crClient,
                            std::shared_ptr<AppIndexCache> appIndexes = nullptr)
      : logger(std::move(logger)),
        crClient(std::move(crClient)),
        appIndexes(std::move(appIndexes)) {}

  platform::errors::Result<pkg::plugin::orvanta::ResourceSelector> AppliesTo() override;
  platform::errors::Status Cancel(const std::string& operationID,
                                  const pkg::plugin::orvanta::Backup& backup) override;
  platform::errors::Result<pkg::plugin::orvanta::backupitemaction::v2::ExecuteResult> Execute(
      const pkg::plugin::orvanta::Item& item, const pkg::plugin::orvanta::Backup& backup) override;
  std::string Name() override;
  platform::errors::Result<pkg::plugin::orvanta::OperationProgress> Progress(
      const std::string& operationID, const pkg::plugin::orvanta::Backup& backup) override;

 private:
  platform::errors::Result<AppRef> getAssociatedApp(const std::string& labelValue,
                                                    const pkg::plugin::orvanta::Backup& backup);
  // The App for an associated-resources label; nullopt when no App has it.
  platform::errors::Result<std::optional<AppRef>> findApp(
      const std::string& selector, const pkg::plugin::orvanta::Backup& backup);
  platform::errors::Result<pkg::resources::PackageInstall> getAssociatedPackageInstall(
      const AppRef& app);

  pkg::util::logging::FieldLogger logger;
  std::shared_ptr<ClusterReader> crClient;
  std::shared_ptr<AppIndexCache> appIndexes;
};

// appListTTL > 0 lets the namespaces of one backup share one App list for
// that long; 0 lists the Apps for every labelled namespace.
std::shared_ptr<NamespaceBackupItemAction> NewNamespaceBackupItemAction(
    const pkg::util::logging::FieldLogger& logger, std::shared_ptr<ClusterReader> crClient,
    std::chrono::nanoseconds appListTTL = std::chrono::nanoseconds(0));

}  // namespace pkg::carvel
