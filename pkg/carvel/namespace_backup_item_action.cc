#include "pkg/carvel/namespace_backup_item_action.h"

#include "pkg/base/plugin_names.h"
#include "pkg/base/skip_restore_action.h"
#include "pkg/carvel/cluster_reads.h"
#include "pkg/util/collections/includes_excludes.h"

namespace pkg::carvel {

namespace errors = platform::errors;
namespace orvanta = pkg::plugin::orvanta;
using orvanta::backupitemaction::v2::ExecuteResult;

namespace {

constexpr char kKappAppLabel[] = "kapp.k14s.io/app";
constexpr char kKappAppSelectorPrefix[] = "kapp.k14s.io/app=";
constexpr char kMustIncludeAdditionalItems[] = "backup.orvanta.io/must-include-additional-items";

}  // namespace

std::shared_ptr<NamespaceBackupItemAction> NewNamespaceBackupItemAction(
    const pkg::util::logging::FieldLogger& logger, std::shared_ptr<platform::kube::Client> crClient) {
  return std::make_shared<NamespaceBackupItemAction>(
      logger.WithField("BIA", std::string(pkg::base::kNamespaceBackupItemActionName)),
      std::move(crClient));
}

std::string NamespaceBackupItemAction::Name() { return "NamespaceBackupItemAction"; }

errors::Result<orvanta::ResourceSelector> NamespaceBackupItemAction::AppliesTo() {
  orvanta::ResourceSelector s;
  s.IncludedResources = {"namespaces"};
  s.LabelSelector = kKappAppLabel;
  return s;
}

errors::Result<orvanta::OperationProgress> NamespaceBackupItemAction::Progress(
    const std::string&, const orvanta::Backup&) {
  return orvanta::OperationProgress{};
}

errors::Status NamespaceBackupItemAction::Cancel(const std::string&, const orvanta::Backup&) {
  return {};
}

errors::Result<ExecuteResult> NamespaceBackupItemAction::Execute(const orvanta::Item& item,
                                                                 const orvanta::Backup& backup) {
  logger.Infof("Executing Namespace BackupItemAction");
  pkg::base::LogOnExit done(logger, "Done executing Namespace BackupItemAction");

  auto ns = pkg::resources::Decode<pkg::resources::Namespace>(item);
  if (!ns) return errors::Fail(errors::Wrap(ns.error(), "unable to convert unstructured item to namespace"));
  const std::string& name = ns->Metadata.Name;

  // Untouched namespaces go back as they came.
  ExecuteResult passThrough;
  passThrough.UpdatedItem = item;

  auto filter = pkg::util::collections::NewIncludesExcludes();
  filter.Includes(backup.includedNamespaces).Excludes(backup.excludedNamespaces);
  if (!filter.ShouldInclude(name)) {
    logger.Infof("The namespace is excluded by the backup's namespace filter. Skip namespace %s.", name);
    return passThrough;
  }
  const auto& labels = ns->Metadata.Labels;
  if (labels.empty()) {
    logger.Debugf("Namespace %s doesn't have labels", name);
    return passThrough;
  }
  auto label = labels.find(kKappAppLabel);
  if (label == labels.end()) {
    logger.Debugf("Namespace %s doesn't have %s label", name, kKappAppLabel);
    return passThrough;
  }

  auto app = getAssociatedApp(label->second);
  if (!app) {
    logger.Errorf("Error getting associated App for Namespace %s: %v", name, app.error());
    return errors::Fail(errors::Wrapf(app.error(), "error getting associated App for Namespace %s", name));
  }
  auto pkgi = getAssociatedPackageInstall(*app);
  if (!pkgi) {
    logger.Errorf("Error getting associated PackageInstall for App %s/%s: %v", app->Metadata.Namespace,
                  app->Metadata.Name, pkgi.error());
    return errors::Fail(errors::Wrapf(pkgi.error(), "error getting associated PackageInstall for App %s/%s",
                                      app->Metadata.Namespace, app->Metadata.Name));
  }

  std::vector<orvanta::ResourceIdentifier> additionalItems = {
      {"packaging.carvel.dev", "packageinstalls", pkgi->Metadata.Namespace, pkgi->Metadata.Name}};
  ns->Metadata.Annotations[kMustIncludeAdditionalItems] = "true";
  logger.Debugf("additionalItems content: %+v", additionalItems);

  ExecuteResult result;
  result.UpdatedItem = pkg::resources::Encode(*ns);
  result.AdditionalItems = std::move(additionalItems);
  return result;
}

errors::Result<pkg::resources::App> NamespaceBackupItemAction::getAssociatedApp(
    const std::string& labelValue) {
  std::string selector = std::string(kKappAppSelectorPrefix) + labelValue;
  auto found = findAppByAssociatedLabel(*crClient, selector);
  if (!found) {
    logger.Errorf("Unable to list Apps in cluster-scope: %v", found.error());
    return errors::Fail(errors::Wrap(found.error(), "unable to list Apps in cluster-scope"));
  }
  if (!found->has_value()) {
    logger.Errorf("No associated App found with label %s=%s", kKappAppLabel, labelValue);
    return errors::Fail(errors::New("No associated App found with label %s=%s", kKappAppLabel, labelValue));
  }
  pkg::resources::App& app = **found;
  logger.Infof("Found associated App %s by label %s=%s", app.Metadata.Namespace + "/" + app.Metadata.Name,
               kKappAppLabel, labelValue);
  return std::move(app);
}

errors::Result<pkg::resources::PackageInstall> NamespaceBackupItemAction::getAssociatedPackageInstall(
    const pkg::resources::App& app) {
  std::string pkgiName = app.Metadata.Name;
  const auto& owners = app.Metadata.OwnerReferences;
  if (!owners.empty() && owners.front().Kind == "PackageInstall") {
    logger.Infof("App %s/%s is owned by PackageInstall %s", app.Metadata.Namespace, app.Metadata.Name,
                 owners.front().Name);
    pkgiName = owners.front().Name;
  }
  auto pkgi = getPackageInstall(*crClient, app.Metadata.Namespace, pkgiName);
  if (!pkgi) {
    logger.Errorf("No associated PackageInstall found for App %s/%s: %s", app.Metadata.Namespace,
                  app.Metadata.Name, pkgi.error());
    return errors::Fail(pkgi.error());
  }
  logger.Infof("Found associated PackageInstall %s/%s for App %s/%s", pkgi->Metadata.Namespace,
               pkgi->Metadata.Name, app.Metadata.Namespace, app.Metadata.Name);
  return pkgi;
}

}  // namespace pkg::carvel
