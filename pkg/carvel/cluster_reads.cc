/*
 * Fetches Apps, PackageInstalls and ConfigMaps through the kube client and turns their JSON into
 * typed values. On top of the reader interface sit two walks over the App list, one looking for a
 * single label and one indexing every label. Both scan each App inside the list callback, stop at
 * the first App that fails the scan, and discard what they gathered when the list restarts.
 */
#include "pkg/carvel/cluster_reads.h"

#include "pkg/base/names.h"

namespace pkg::carvel {

namespace errors = platform::errors;
namespace kube = platform::kube;

namespace {

using pkg::base::kAppGVK;
using pkg::base::kPackageInstallGVK;
const kube::GroupVersionKind kConfigMapGVK{"", "v1", "ConfigMap"};

class clientReader final : public ClusterReader {
 public:
  explicit clientReader(std::shared_ptr<kube::Client> c) : c_(std::move(c)) {}

  errors::Status ListApps(const std::function<errors::Status(const boost::json::object&)>& onApp,
                          const std::function<void()>& onRestart) override {
    return c_->List(kAppGVK, "", onApp, onRestart);
  }
  errors::Result<pkg::resources::App> GetApp(const std::string& ns,
                                             const std::string& name) override {
    return get<pkg::resources::App>(kAppGVK, ns, name);
  }
  errors::Result<pkg::resources::PackageInstall> GetPackageInstall(
      const std::string& ns, const std::string& name) override {
    return get<pkg::resources::PackageInstall>(kPackageInstallGVK, ns, name);
  }
  errors::Result<pkg::resources::ConfigMap> GetConfigMap(const std::string& ns,
                                                         const std::string& name) override {
    return get<pkg::resources::ConfigMap>(kConfigMapGVK, ns, name);
  }

 private:
  template <class T>
  errors::Result<T> get(const kube::GroupVersionKind& gvk, const std::string& ns,
                        const std::string& name) {
    // A failed fetch is passed on unwrapped, and so is a failed decode, which leaves adding
    // context to the caller.
    auto obj = c_->Get(gvk, ns, name);
    if (!obj) return errors::Fail(obj.error());
    return pkg::resources::Decode<T>(*obj);
  }

  std::shared_ptr<kube::Client> c_;
};

}  // namespace

std::shared_ptr<ClusterReader> NewClusterReader(std::shared_ptr<kube::Client> client) {
  return std::make_shared<clientReader>(std::move(client));
}

errors::Result<std::optional<AppRef>> findAppByAssociatedLabel(ClusterReader& r,
                                                               std::string_view label) {
  std::optional<AppRef> found;
  // A restart must clear the match, or an App seen in the abandoned read would be returned even if
  // the second read no longer holds it.
  auto st = r.ListApps(
      [&](const boost::json::object& item) -> errors::Status {
        auto scan = pkg::resources::ScanApp(item);
        if (!scan) return errors::Fail(scan.error());
        // Testing found first keeps the earliest match, as AppIndex::Add does. HasDeployKapp stops
        // an App without that status from matching, whatever its label field holds.
        if (!found && scan->HasDeployKapp && scan->AssociatedLabel == label)
          found = AppRefOf(*scan);
        return {};
      },
      [&] { found.reset(); });
  if (!st) return errors::Fail(st.error());
  return found;
}

errors::Result<AppIndex> indexApps(ClusterReader& r) {
  AppIndex index;
  // A restart replaces the whole index, count included: a list cut after 300 of 500 Apps would
  // otherwise end up counting 800.
  auto st = r.ListApps(
      [&](const boost::json::object& item) -> errors::Status {
        auto scan = pkg::resources::ScanApp(item);
        if (!scan) return errors::Fail(scan.error());
        index.Add(*scan);
        return {};
      },
      [&] { index = AppIndex(); });
  if (!st) return errors::Fail(st.error());
  return index;
}

}  // namespace pkg::carvel
