// Backs up a kapp-labelled namespace together with the PackageInstall whose
// App deployed into it: the App is found by its associated-resources label,
// the PackageInstall through the App's owner reference (or the App's name).
// The returned namespace carries "backup.orvanta.io/must-include-additional-items".
//
// A namespace outside the backup's namespace filter, or without the kapp
// label, passes through untouched. A labelled namespace whose App or
// PackageInstall cannot be found fails its backup item.
#pragma once

#include <memory>

#include "pkg/plugin/orvanta/backupitemaction/v2/backup_item_action.h"
#include "pkg/resources/resources.h"
#include "pkg/util/logging/logger.h"
#include "platform/kube/client.h"

namespace pkg::carvel {

class NamespaceBackupItemAction
    : public pkg::plugin::orvanta::backupitemaction::v2::BackupItemAction {
 public:
  NamespaceBackupItemAction(pkg::util::logging::FieldLogger logger,
                            std::shared_ptr<platform::kube::Client> crClient)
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
  platform::errors::Result<pkg::resources::App> getAssociatedApp(const std::string& labelValue);
  platform::errors::Result<pkg::resources::PackageInstall> getAssociatedPackageInstall(
      const pkg::resources::App& app);

  pkg::util::logging::FieldLogger logger;
  std::shared_ptr<platform::kube::Client> crClient;
};

std::shared_ptr<NamespaceBackupItemAction> NewNamespaceBackupItemAction(
    const pkg::util::logging::FieldLogger& logger, std::shared_ptr<platform::kube::Client> crClient);

}  // namespace pkg::carvel
