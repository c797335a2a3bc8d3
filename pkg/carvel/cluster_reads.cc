#include "pkg/carvel/cluster_reads.h"

namespace pkg::carvel {

namespace errors = platform::errors;
namespace kube = platform::kube;

const kube::GroupVersionKind kAppGVK{"kappctrl.k14s.io", "v1alpha1", "App"};
const kube::GroupVersionKind kPackageInstallGVK{"packaging.carvel.dev", "v1alpha1", "PackageInstall"};
const kube::GroupVersionKind kConfigMapGVK{"", "v1", "ConfigMap"};

namespace {

template <class T>
errors::Result<T> getTyped(kube::Client& c, const kube::GroupVersionKind& gvk, const std::string& ns,
                           const std::string& name) {
  auto obj = c.Get(gvk, ns, name);
  if (!obj) return errors::Fail(obj.error());
  return pkg::resources::Decode<T>(*obj);
}

}  // namespace

errors::Result<pkg::resources::App> getApp(kube::Client& c, const std::string& ns,
                                           const std::string& name) {
  return getTyped<pkg::resources::App>(c, kAppGVK, ns, name);
}

errors::Result<pkg::resources::PackageInstall> getPackageInstall(kube::Client& c, const std::string& ns,
                                                                 const std::string& name) {
  return getTyped<pkg::resources::PackageInstall>(c, kPackageInstallGVK, ns, name);
}

errors::Result<pkg::resources::ConfigMap> getConfigMap(kube::Client& c, const std::string& ns,
                                                       const std::string& name) {
  return getTyped<pkg::resources::ConfigMap>(c, kConfigMapGVK, ns, name);
}

errors::Result<std::optional<pkg::resources::App>> findAppByAssociatedLabel(kube::Client& c,
                                                                            std::string_view label) {
  std::optional<pkg::resources::App> found;
  auto st = c.List(kAppGVK, "", [&](const boost::json::object& item) -> errors::Status {
    auto scan = pkg::resources::ScanApp(item);
    if (!scan) return errors::Fail(scan.error());
    if (found || !scan->HasDeployKapp || scan->AssociatedLabel != label) return {};
    auto app = pkg::resources::Decode<pkg::resources::App>(item);
    if (!app) return errors::Fail(app.error());
    found = std::move(*app);
    return {};
  });
  if (!st) return errors::Fail(st.error());
  return found;
}

errors::Result<AppIndex> indexApps(kube::Client& c) {
  AppIndex index;
  auto st = c.List(kAppGVK, "", [&](const boost::json::object& item) -> errors::Status {
    auto scan = pkg::resources::ScanApp(item);
    if (!scan) return errors::Fail(scan.error());
    index.Add(*scan);
    return {};
  });
  if (!st) return errors::Fail(st.error());
  return index;
}

}  // namespace pkg::carvel
