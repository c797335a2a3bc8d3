// What the backup actions read from the cluster, and nothing more: the list
// of all Apps, and one App, PackageInstall or ConfigMap by namespace and name.
// The process reads through its cluster client (NewClusterReader); a test or
// a tool that runs the actions in-process gives a reader of its own.
//
// A missing object, an API failure, and an object that does not decode into
// its shape all come back as errors; the actions pass them on (wrapped) as the
// item's failure. Calls may arrive on several threads at once.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/carvel/app_index.h"
#include "pkg/resources/resources.h"
#include "platform/errors/errors.h"
#include "platform/kube/client.h"

namespace pkg::carvel {

class ClusterReader {
 public:
  virtual ~ClusterReader() = default;

  // Calls onApp for every App of the cluster, all namespaces, in the order
  // the API returns them, with the App's JSON object (valid only during the
  // call). An error from onApp stops the list and is returned as it is; a
  // list that fails or arrives incomplete is an error. A list cut on the way
  // is read again from its start: onRestart is called, the caller forgets
  // what the Apps so far told it, and onApp sees every App again.
  virtual platform::errors::Status ListApps(
      const std::function<platform::errors::Status(const boost::json::object& app)>& onApp,
      const std::function<void()>& onRestart) = 0;
  virtual platform::errors::Result<pkg::resources::App> GetApp(const std::string& ns,
                                                               const std::string& name) = 0;
  virtual platform::errors::Result<pkg::resources::PackageInstall> GetPackageInstall(
      const std::string& ns, const std::string& name) = 0;
  virtual platform::errors::Result<pkg::resources::ConfigMap> GetConfigMap(
      const std::string& ns, const std::string& name) = 0;
};

// Reads through client: Apps of kappctrl.k14s.io/v1alpha1, PackageInstalls of
// packaging.carvel.dev/v1alpha1, ConfigMaps of core v1.
std::shared_ptr<ClusterReader> NewClusterReader(std::shared_ptr<platform::kube::Client> client);

// Lists every App, type-checking each (ScanApp), and keeps the reference of
// the first whose status.deploy.kapp.associatedResources.label equals label.
// The rest of the list is still read and checked. nullopt: no match.
platform::errors::Result<std::optional<AppRef>> findAppByAssociatedLabel(ClusterReader& r,
                                                                         std::string_view label);

// Lists every App, type-checking each as findAppByAssociatedLabel does (same
// errors), into an index by label: the same references, every label at once.
platform::errors::Result<AppIndex> indexApps(ClusterReader& r);

}  // namespace pkg::carvel
