/*
 * Turns a labelled namespace into a backup result that also names one PackageInstall. Execute
 * decodes the item, returns it unchanged if the namespace filter or the labels rule it out, and
 * otherwise goes from label to App and from App to PackageInstall before it annotates the
 * namespace. The App comes either from a fresh walk of the list or from the index cache, depending
 * on whether a cache exists and the backup can be identified. Lookup failures are logged where
 * they occur and returned with context added on the way up.
 */
#include "pkg/carvel/namespace_backup_item_action.h"

#include "pkg/base/names.h"
#include "pkg/carvel/cluster_reads.h"
#include "pkg/util/collections/includes_excludes.h"
#include "pkg/util/logging/log_scope.h"

namespace pkg::carvel {

namespace errors = platform::errors;
namespace orvanta = pkg::plugin::orvanta;
using orvanta::backupitemaction::v2::ExecuteResult;

using pkg::base::kKappAppLabel;

std::shared_ptr<NamespaceBackupItemAction> NewNamespaceBackupItemAction(
    const pkg::util::logging::FieldLogger& logger, std::shared_ptr<ClusterReader> crClient,
    std::chrono::nanoseconds appListTTL) {
  // Stays null when sharing is off, which is what findApp tests; AppIndexCache itself requires a
  // time-to-live above zero.
  std::shared_ptr<AppIndexCache> appIndexes;
  if (appListTTL > std::chrono::nanoseconds(0))
    appIndexes = std::make_shared<AppIndexCache>(appListTTL);
  return std::make_shared<NamespaceBackupItemAction>(
      logger.WithField("BIA", std::string(pkg::base::kNamespaceBackupItemActionName)),
      std::move(crClient), std::move(appIndexes));
}

std::string NamespaceBackupItemAction::Name() { return "NamespaceBackupItemAction"; }

errors::Result<orvanta::ResourceSelector> NamespaceBackupItemAction::AppliesTo() {
  orvanta::ResourceSelector s;
  s.IncludedResources = {"namespaces"};
  // In Kubernetes selector syntax a bare key matches any value, so this asks for namespaces that
  // have the label at all.
  s.LabelSelector = kKappAppLabel;
  return s;
}

errors::Result<orvanta::OperationProgress> NamespaceBackupItemAction::Progress(
    const std::string&, const orvanta::Backup&) {
  // Execute completes its work before it returns, so there is no running operation to report on,
  // and a default progress is enough.
  return orvanta::OperationProgress{};
}

errors::Status NamespaceBackupItemAction::Cancel(const std::string&, const orvanta::Backup&) {
  return {};
}

errors::Result<ExecuteResult> NamespaceBackupItemAction::Execute(const orvanta::Item& item,
                                                                 const orvanta::Backup& backup) {
  logger.Infof("Executing Namespace BackupItemAction");
  pkg::util::logging::LogOnExit done(logger, "Done executing Namespace BackupItemAction");

  auto ns = pkg::resources::Decode<pkg::resources::Namespace>(item);
  if (!ns)
    return errors::Fail(
        errors::Wrap(ns.error(), "unable to convert unstructured item to namespace"));
  const std::string& name = ns->Metadata.Name;

  // Untouched namespaces go back as they came.
  ExecuteResult passThrough;
  passThrough.UpdatedItem = item;

  // The filter is checked before any App lookup, so an excluded namespace costs no cluster read
  // and cannot fail because its App is missing.
  auto filter = pkg::util::collections::NewIncludesExcludes();
  filter.Includes(backup.includedNamespaces).Excludes(backup.excludedNamespaces);
  if (!filter.ShouldInclude(name)) {
    logger.Infof("The namespace is excluded by the backup's namespace filter. Skip namespace %s.",
                 name);
    return passThrough;
  }
  const auto& labels = ns->Metadata.Labels;
  if (labels.empty()) {
    logger.Debugf("Namespace %s doesn't have labels", name);
    return passThrough;
  }
  // Only the presence of the label counts here: an empty value still goes on to the App lookup,
  // and fails there if no App matches.
  auto label = labels.find(kKappAppLabel);
  if (label == labels.end()) {
    logger.Debugf("Namespace %s doesn't have %s label", name, kKappAppLabel);
    return passThrough;
  }

  auto app = getAssociatedApp(label->second, backup);
  if (!app) {
    logger.Errorf("Error getting associated App for Namespace %s: %v", name, app.error());
    return errors::Fail(
        errors::Wrapf(app.error(), "error getting associated App for Namespace %s", name));
  }
  auto pkgi = getAssociatedPackageInstall(*app);
  if (!pkgi) {
    logger.Errorf("Error getting associated PackageInstall for App %s/%s: %v", app->Namespace,
                  app->Name, pkgi.error());
    return errors::Fail(errors::Wrapf(pkgi.error(),
                                      "error getting associated PackageInstall for App %s/%s",
                                      app->Namespace, app->Name));
  }

  // The namespace here is the PackageInstall's own, which may differ from the namespace being
  // backed up.
  std::vector<orvanta::ResourceIdentifier> additionalItems = {
      {pkg::base::kPackagingGroup, pkg::base::kPackageInstallsResource, pkgi->Metadata.Namespace,
       pkgi->Metadata.Name}};
  // Set only once both lookups have succeeded, so a namespace never carries the annotation without
  // an additional item beside it. A value already present is overwritten.
  ns->Metadata.Annotations[pkg::base::kMustIncludeAdditionalItemsAnnotation] = "true";
  logger.Debugf("additionalItems content: %+v", additionalItems);

  ExecuteResult result;
  // Encoded from the decoded namespace, since the annotation was added there and not to item.
  result.UpdatedItem = pkg::resources::Encode(*ns);
  result.AdditionalItems = std::move(additionalItems);
  return result;
}

errors::Result<AppRef> NamespaceBackupItemAction::getAssociatedApp(const std::string& labelValue,
                                                                   const orvanta::Backup& backup) {
  // Apps record the label as one "key=value" text, so the search compares the whole string: for
  // the value 1234 it looks for the key followed by "=1234".
  std::string selector = std::string(kKappAppLabel) + "=" + labelValue;
  auto found = findApp(selector, backup);
  if (!found) {
    logger.Errorf("Unable to list Apps in cluster-scope: %v", found.error());
    return errors::Fail(errors::Wrap(found.error(), "unable to list Apps in cluster-scope"));
  }
  // The outer result says whether the Apps could be read, the inner optional whether one matched;
  // the two cases get different errors.
  if (!found->has_value()) {
    logger.Errorf("No associated App found with label %s=%s", kKappAppLabel, labelValue);
    return errors::Fail(
        errors::New("No associated App found with label %s=%s", kKappAppLabel, labelValue));
  }
  AppRef& app = **found;
  logger.Infof("Found associated App %s by label %s=%s", app.Namespace + "/" + app.Name,
               kKappAppLabel, labelValue);
  // app is a reference into found, so without the explicit move its strings would be copied.
  return std::move(app);
}

errors::Result<std::optional<AppRef>> NamespaceBackupItemAction::findApp(
    const std::string& selector, const orvanta::Backup& backup) {
  std::optional<std::string> key;
  if (appIndexes) key = BackupKey(backup);
  // No key means that sharing is off or that the Backup has neither uid nor name; the Apps are
  // then listed for this call alone.
  if (!key) {
    return findAppByAssociatedLabel(*crClient, selector);
  }

  // Drops the prefix for the log line: "uid/ab-12" becomes "ab-12".
  const std::string backupID = key->substr(key->find('/') + 1);
  // The cache runs this before Get or GetListedSince returns and does not keep it, so capturing
  // locals by reference holds. It is not run when a kept index or another call's build serves the
  // request.
  auto build = [&]() -> errors::Result<AppIndex> {
    auto index = indexApps(*crClient);
    if (index) logger.Debugf("App index for backup %s: %d Apps", backupID, index->Apps());
    return index;
  };
  // Must be read before Get, and from the cache's clock. If Get starts a list at 101 s after a
  // callStart of 100 s, GetListedSince accepts that same index while it is unexpired, and a
  // missing label costs no second list. An index listed at 40 s is refused and the Apps are read
  // again.
  const auto callStart = appIndexes->CurrentTime();
  auto index = appIndexes->Get(*key, build);
  if (!index) return errors::Fail(index.error());
  // Returns a copy, because the pointer leads into an index that may be freed once the cache and
  // this call let go of it.
  if (const AppRef* app = (*index)->Find(selector)) return *app;
  // The App may have been created after the index's list: only a list made
  // during this call may say that there is none.
  index = appIndexes->GetListedSince(*key, callStart, build);
  if (!index) return errors::Fail(index.error());
  if (const AppRef* app = (*index)->Find(selector)) return *app;
  return std::nullopt;
}

errors::Result<pkg::resources::PackageInstall>
NamespaceBackupItemAction::getAssociatedPackageInstall(const AppRef& app) {
  std::string pkgiName = app.Name;
  // Only the first owner is looked at, and only its kind is compared. An App "foo-ctrl" whose
  // first owner is PackageInstall "foo" leads to "foo"; with another first owner, or none, the
  // name "foo-ctrl" is tried.
  if (app.FirstOwnerKind == pkg::base::kPackageInstallGVK.Kind) {
    logger.Infof("App %s/%s is owned by PackageInstall %s", app.Namespace, app.Name,
                 app.FirstOwnerName);
    pkgiName = app.FirstOwnerName;
  }
  // The App's namespace is used in both cases, as an owner reference carries no namespace and a
  // namespaced owner must live beside its dependent.
  auto pkgi = crClient->GetPackageInstall(app.Namespace, pkgiName);
  if (!pkgi) {
    logger.Errorf("No associated PackageInstall found for App %s/%s: %s", app.Namespace, app.Name,
                  pkgi.error());
    return errors::Fail(pkgi.error());
  }
  logger.Infof("Found associated PackageInstall %s/%s for App %s/%s", pkgi->Metadata.Namespace,
               pkgi->Metadata.Name, app.Namespace, app.Name);
  return pkgi;
}

}  // namespace pkg::carvel
