// Typed reads of the objects the backup actions fetch through the cluster
// client: an App, a PackageInstall, a ConfigMap, and the scan of all Apps.
// A missing object, an API failure, and an object that does not decode into
// its shape all come back as errors.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/carvel/app_index.h"
#include "pkg/resources/resources.h"
#include "platform/kube/client.h"

namespace pkg::carvel {

extern const platform::kube::GroupVersionKind kAppGVK;
extern const platform::kube::GroupVersionKind kPackageInstallGVK;
extern const platform::kube::GroupVersionKind kConfigMapGVK;

platform::errors::Result<pkg::resources::App> getApp(platform::kube::Client& c, const std::string& ns,
                                                     const std::string& name);
platform::errors::Result<pkg::resources::PackageInstall> getPackageInstall(platform::kube::Client& c,
                                                                           const std::string& ns,
                                                                           const std::string& name);
platform::errors::Result<pkg::resources::ConfigMap> getConfigMap(platform::kube::Client& c,
                                                                 const std::string& ns,
                                                                 const std::string& name);

// Lists every App in all namespaces, type-checking each, and keeps the first
// whose status.deploy.kapp.associatedResources.label equals label (decoded in
// full). The rest of the list is still read and checked. nullopt: no match.
platform::errors::Result<std::optional<pkg::resources::App>> findAppByAssociatedLabel(
    platform::kube::Client& c, std::string_view label);

// Lists every App in all namespaces, type-checking each as
// findAppByAssociatedLabel does (same errors), into an index by label.
platform::errors::Result<AppIndex> indexApps(platform::kube::Client& c);

}  // namespace pkg::carvel
