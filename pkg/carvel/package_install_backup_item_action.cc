/*
 * Turns one PackageInstall into the list of cluster objects a backup has to carry along with it.
 * Execute decodes the item, reads its App through the cluster reader, and then gathers identifiers
 * in a fixed order: App, service account, value secrets, references in the App spec, App config
 * map. A failed decode, App read or config map read fails the whole call. The remaining
 * identifiers are built from names alone, so they can point at objects that do not exist. The
 * changed PackageInstall goes back re-encoded beside the list.
 */
#include "pkg/carvel/package_install_backup_item_action.h"

#include "pkg/base/names.h"
#include "pkg/carvel/cluster_reads.h"
#include "pkg/util/logging/log_scope.h"

namespace pkg::carvel {

namespace errors = platform::errors;
namespace orvanta = pkg::plugin::orvanta;
using orvanta::ResourceIdentifier;
using orvanta::backupitemaction::v2::ExecuteResult;

namespace {

constexpr char kAppConfigMapSuffix[] = ".app";

}  // namespace

std::shared_ptr<PackageInstallBackupItemAction> NewPackageInstallBackupItemAction(
    const pkg::util::logging::FieldLogger& logger, std::shared_ptr<ClusterReader> crClient) {
  return std::make_shared<PackageInstallBackupItemAction>(
      logger.WithField("BIA", std::string(pkg::base::kPackageInstallBackupItemActionName)),
      std::move(crClient));
}

std::string PackageInstallBackupItemAction::Name() { return "PackageInstallBackupItemAction"; }

errors::Result<orvanta::ResourceSelector> PackageInstallBackupItemAction::AppliesTo() {
  orvanta::ResourceSelector s;
  s.IncludedResources = {pkg::base::kPackageInstallsGroupResource};
  return s;
}

errors::Result<orvanta::OperationProgress> PackageInstallBackupItemAction::Progress(
    const std::string&, const orvanta::Backup&) {
  // Execute fills in only the updated item and the additional items and starts no operation of its
  // own, so there is no progress to report and both arguments are ignored.
  return orvanta::OperationProgress{};
}

// Succeeds without doing anything, since there is no operation to stop.
errors::Status PackageInstallBackupItemAction::Cancel(const std::string&, const orvanta::Backup&) {
  return {};
}

errors::Result<ExecuteResult> PackageInstallBackupItemAction::Execute(const orvanta::Item& item,
                                                                      const orvanta::Backup&) {
  logger.Infof("Executing PackageInstall BackupItemAction");
  // A named local, so it lives until Execute returns, on the error paths as well.
  pkg::util::logging::LogOnExit done(logger, "Done executing PackageInstall BackupItemAction");

  auto pkgi = pkg::resources::Decode<pkg::resources::PackageInstall>(item);
  if (!pkgi) {
    return errors::Fail(
        errors::Wrap(pkgi.error(), "unable to convert unstructured item to packageinstall"));
  }
  // A reference into pkgi, which therefore has to stay in place until the last identifier is
  // built. The annotation write further down does not touch the namespace.
  const std::string& ns = pkgi->Metadata.Namespace;

  // The App comes first because later steps depend on it: its spec names more items, and its name
  // leads to the config map.
  auto app = getAssociatedApp(*pkgi);
  if (!app) return errors::Fail(errors::Wrap(app.error(), "unable to get associated App ID"));

  ResourceIdentifier appID{pkg::base::kAppGVK.Group, pkg::base::kAppsResource,
                           app->Metadata.Namespace, app->Metadata.Name};
  std::vector<ResourceIdentifier> additionalItems = {appID};

  // The spec field wins; the annotation is read only when that field is empty. An annotation that
  // is present but empty leaves the name empty, so no service account is added. The name is a
  // copy, so the fallback can overwrite it without changing the spec that is encoded later.
  std::string serviceAccount = pkgi->Spec.ServiceAccountName;
  if (serviceAccount.empty()) {
    auto it = pkgi->Metadata.Annotations.find(pkg::base::kPackageServiceAccountAnnotation);
    if (it != pkgi->Metadata.Annotations.end()) {
      logger.Infof("Using service account %q from PackageInstall annotation", it->second);
      serviceAccount = it->second;
    }
  }
  if (!serviceAccount.empty()) {
    logger.Debugf("Found PackageInstall's associated ServiceAccount %s/%s", ns, serviceAccount);
    additionalItems.push_back({"", "serviceaccounts", ns, serviceAccount});
  }

  // Creates the annotation or overwrites an earlier value. It changes only the decoded copy,
  // because item is const, and reaches the backup through the Encode call at the end.
  pkgi->Metadata.Annotations[pkg::base::kMustIncludeAdditionalItemsAnnotation] = "true";

  // Entries without a secret reference add nothing. Names are not deduplicated: two values that
  // use the same secret give two equal identifiers.
  for (const auto& v : pkgi->Spec.Values) {
    if (!v.SecretRef) continue;
    logger.Infof("Found PackageInstall's associated value secret %s/%s", ns, v.SecretRef->Name);
    additionalItems.push_back({"", "secrets", ns, v.SecretRef->Name});
  }

  auto fromSpec = getResourceFromAppSpec(*app);
  additionalItems.insert(additionalItems.end(), fromSpec.begin(), fromSpec.end());

  // A failure here fails the whole action, and the identifiers gathered so far are dropped with
  // it.
  auto cm = getPkgiAssociatedCmID(appID);
  if (!cm) {
    logger.Errorf("Error getting associated App ConfigMap for App %s/%s: %s", appID.Namespace,
                  appID.Name, cm.error());
    return errors::Fail(errors::Wrapf(cm.error(),
                                      "error getting associated App ConfigMap for App %s/%s",
                                      appID.Namespace, appID.Name));
  }
  additionalItems.push_back(*cm);
  logger.Debugf("additionalItems content: %+v", additionalItems);

  ExecuteResult result;
  result.UpdatedItem = pkg::resources::Encode(*pkgi);
  // The move comes after the debug line above, which still needs the full list.
  result.AdditionalItems = std::move(additionalItems);
  return result;
}

// Looks the App up under the PackageInstall's own namespace and name, as kapp-controller gives
// both the same ones: PackageInstall shop/redis leads to App shop/redis.
errors::Result<pkg::resources::App> PackageInstallBackupItemAction::getAssociatedApp(
    const pkg::resources::PackageInstall& pkgi) {
  auto app = crClient->GetApp(pkgi.Metadata.Namespace, pkgi.Metadata.Name);
  if (!app) {
    logger.Errorf("No associated App found for PackageInstall %s/%s: %s", pkgi.Metadata.Namespace,
                  pkgi.Metadata.Name, app.error());
    return errors::Fail(app.error());
  }
  logger.Infof("Found associated App %s/%s for PackageInstall %s/%s", app->Metadata.Namespace,
               app->Metadata.Name, pkgi.Metadata.Namespace, pkgi.Metadata.Name);
  return app;
}

// Returns secrets first, then config maps. Both helpers walk the same templates, so a template
// that is not ytt is logged twice for each App.
std::vector<ResourceIdentifier> PackageInstallBackupItemAction::getResourceFromAppSpec(
    const pkg::resources::App& app) {
  auto ids = secretRefs(app, logger);
  logger.Debugf("found secrets from app.spec : %+v", ids);
  auto cms = configMapRefs(app, logger);
  ids.insert(ids.end(), cms.begin(), cms.end());
  logger.Debugf("found configmaps from app.spec : %+v", ids);
  return ids;
}

namespace {

// Appends, for each ytt value source of the App's templates in order, the
// identifier of the reference that ref picks (a null ref adds nothing). Each
// template entry that is not ytt is logged, on every call.
template <class Ref>
void appendYttValueRefs(const pkg::resources::App& app,
                        const pkg::util::logging::FieldLogger& logger, const char* resource,
                        Ref ref, std::vector<ResourceIdentifier>& ids) {
  const auto& ns = app.Metadata.Namespace;
  for (const auto& t : app.Spec.Template) {
    if (!t.Ytt) {
      logger.Infof("Unsupported template type for App %s/%s. Only ytt is supported now.", ns,
                   app.Metadata.Name);
      continue;
    }
    for (const auto& src : t.Ytt->ValuesFrom) {
      // The reference supplies only a name, so the App's own namespace completes the identifier.
      if (const auto* r = ref(src)) ids.push_back({"", resource, ns, r->Name});
    }
  }
}

}  // namespace

// Fetch secrets come before template secrets. A bundle without a secret reference also takes the
// else branch, so it is logged and adds nothing, but the walk goes on.
std::vector<ResourceIdentifier> secretRefs(const pkg::resources::App& app,
                                           const pkg::util::logging::FieldLogger& logger) {
  std::vector<ResourceIdentifier> ids;
  const auto& ns = app.Metadata.Namespace;
  for (const auto& f : app.Spec.Fetch) {
    if (f.ImgpkgBundle && f.ImgpkgBundle->SecretRef) {
      ids.push_back({"", "secrets", ns, f.ImgpkgBundle->SecretRef->Name});
    } else {
      logger.Infof(
          "Unsupported fetch type in fetch for App %s/%s. Only ImgpkgBundle with secretRef is "
          "supported now.",
          ns, app.Metadata.Name);
    }
  }
  // The lambda turns the optional reference into a plain pointer, null when unset, which lets one
  // template walk serve both secrets and config maps.
  appendYttValueRefs(
      app, logger, "secrets",
      [](const auto& src) { return src.SecretRef ? &*src.SecretRef : nullptr; }, ids);
  return ids;
}

std::vector<ResourceIdentifier> configMapRefs(const pkg::resources::App& app,
                                              const pkg::util::logging::FieldLogger& logger) {
  std::vector<ResourceIdentifier> ids;
  appendYttValueRefs(
      app, logger, "configmaps",
      [](const auto& src) { return src.ConfigMapRef ? &*src.ConfigMapRef : nullptr; }, ids);
  return ids;
}

errors::Result<ResourceIdentifier> PackageInstallBackupItemAction::getPkgiAssociatedCmID(
    const ResourceIdentifier& appID) {
  // App "redis" gives the config map name "redis.app", read from the App's namespace.
  std::string cmName = appID.Name + kAppConfigMapSuffix;
  auto cm = crClient->GetConfigMap(appID.Namespace, cmName);
  if (!cm) {
    logger.Errorf("No associated ConfigMap found for App %s/%s", appID.Namespace, cmName);
    return errors::Fail(cm.error());
  }
  logger.Infof("Found associated App ConfigMap %s/%s", cm->Metadata.Namespace, cm->Metadata.Name);
  return ResourceIdentifier{"", "configmaps", cm->Metadata.Namespace, cm->Metadata.Name};
}

}  // namespace pkg::carvel
