// orvanta-plugin-carvel: Orvanta's item actions for applications that
// kapp-controller installs from Carvel packages.
//
// Start-up builds the cluster client (in-cluster or kubeconfig settings),
// registers the five actions and serves Orvanta until it shuts the process
// down. Command-line arguments are ignored.
#include <cstdio>
#include <memory>
#include <string>

#include "pkg/base/plugin_names.h"
#include "pkg/carvel/namespace_backup_item_action.h"
#include "pkg/carvel/package_install_backup_item_action.h"
#include "pkg/carvel/package_restore_action.h"
#include "pkg/carvel/volumesnapshot_restore_action.h"
#include "pkg/certmanager/certmanager_restore_action.h"
#include "pkg/plugin/framework/server.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"

namespace {

namespace errors = platform::errors;
namespace kube = platform::kube;
namespace logging = pkg::util::logging;
using PluginPtr = std::shared_ptr<pkg::plugin::orvanta::Plugin>;

// The group versions the cluster client knows, in registration order.
errors::Result<std::shared_ptr<const kube::Scheme>> newScheme() {
  auto scheme = std::make_shared<kube::Scheme>();
  const std::pair<const char*, const char*> gvs[] = {
      // The built-in groups of the Kubernetes API.
      {"", "v1"},
      {"admissionregistration.k8s.io", "v1"},
      {"apps", "v1"},
      {"authentication.k8s.io", "v1"},
      {"authorization.k8s.io", "v1"},
      {"autoscaling", "v1"},
      {"autoscaling", "v2"},
      {"batch", "v1"},
      {"certificates.k8s.io", "v1"},
      {"coordination.k8s.io", "v1"},
      {"discovery.k8s.io", "v1"},
      {"events.k8s.io", "v1"},
      {"networking.k8s.io", "v1"},
      {"node.k8s.io", "v1"},
      {"policy", "v1"},
      {"rbac.authorization.k8s.io", "v1"},
      {"scheduling.k8s.io", "v1"},
      {"storage.k8s.io", "v1"},
      // Custom resource definitions, older and current.
      {"apiextensions.k8s.io", "v1beta1"},
      {"apiextensions.k8s.io", "v1"},
      // kapp-controller.
      {"kappctrl.k14s.io", "v1alpha1"},
      {"packaging.carvel.dev", "v1alpha1"},
  };
  for (const auto& [group, version] : gvs) {
    if (auto st = scheme->AddGroupVersion(group, version); !st) return errors::Fail(st.error());
  }
  return scheme;
}

errors::Result<std::shared_ptr<kube::Client>> newClusterClient() {
  auto config = kube::DiscoverConfig();
  if (!config) return errors::Fail(config.error());
  auto scheme = newScheme();
  if (!scheme) return errors::Fail(scheme.error());
  return kube::Client::New(*config, *scheme);
}

}  // namespace

int main(int argc, char** argv) {
  auto client = newClusterClient();
  if (!client) {
    std::fprintf(stderr, "ERROR: Failed creating kubernetes client: %s\n", client.error().Text().c_str());
    return 1;
  }
  std::shared_ptr<kube::Client> crClient = *client;

  auto server = pkg::plugin::framework::NewServer();
  server->SetArgs(argc, argv)
      .RegisterRestoreItemAction(pkg::base::kPackageRestoreActionName,
                                 [](const logging::FieldLogger& log) -> errors::Result<PluginPtr> {
                                   return pkg::carvel::NewPackageRestoreAction(log);
                                 })
      .RegisterRestoreItemAction(pkg::base::kVolumeSnapshotRestoreActionName,
                                 [](const logging::FieldLogger& log) -> errors::Result<PluginPtr> {
                                   return pkg::carvel::NewVolumeSnapshotRestoreAction(log);
                                 })
      .RegisterRestoreItemAction(pkg::base::kCertManagerRestoreActionName,
                                 [](const logging::FieldLogger& log) -> errors::Result<PluginPtr> {
                                   return pkg::certmanager::NewCertManagerRestoreAction(log);
                                 })
      .RegisterBackupItemActionV2(pkg::base::kNamespaceBackupItemActionName,
                                  [crClient](const logging::FieldLogger& log) -> errors::Result<PluginPtr> {
                                    return pkg::carvel::NewNamespaceBackupItemAction(log, crClient);
                                  })
      .RegisterBackupItemActionV2(
          pkg::base::kPackageInstallBackupItemActionName,
          [crClient](const logging::FieldLogger& log) -> errors::Result<PluginPtr> {
            return pkg::carvel::NewPackageInstallBackupItemAction(log, crClient);
          });
  return server->Serve();
}
