// The names this product speaks in: the plugin names it registers, the labels
// and annotations it reads and writes, and the kinds and resources of the
// Carvel APIs it reads. Every one of them is defined here and only here.
#pragma once

#include <string>

#include "platform/kube/gvk.h"

namespace pkg::base {

// The five plugins, all under one vendor prefix, a DNS subdomain of ours.
inline constexpr char kVendorPrefix[] = "orvanta-carvel.dev";

inline constexpr char kPackageRestoreActionName[] = "orvanta-carvel.dev/package-restore-action";
inline constexpr char kVolumeSnapshotRestoreActionName[] =
    "orvanta-carvel.dev/volumesnapshot-restore-action";
inline constexpr char kCertManagerRestoreActionName[] =
    "orvanta-carvel.dev/certmanager-restore-action";
inline constexpr char kNamespaceBackupItemActionName[] =
    "orvanta-carvel.dev/namespace-backup-item-action";
inline constexpr char kPackageInstallBackupItemActionName[] =
    "orvanta-carvel.dev/package-install-backup-item-action";

// kapp's label on an App's namespace and on what it deployed; its value names
// the App ("kapp.k14s.io/app=<value>" is the App's associated-resources label).
inline constexpr char kKappAppLabel[] = "kapp.k14s.io/app";
// Set to "" on a restored volume snapshot so that kapp deletes it with its App.
inline constexpr char kKappOwnedForDeletionAnnotation[] = "kapp.k14s.io/owned-for-deletion";
// Names the service account of a PackageInstall.
inline constexpr char kPackageServiceAccountAnnotation[] =
    "packaging.carvel.dev/package-ServiceAccount";
// Set to "true" on an item whose additional items Orvanta must back up too.
inline constexpr char kMustIncludeAdditionalItemsAnnotation[] =
    "backup.orvanta.io/must-include-additional-items";

// The Carvel kinds the backup actions read.
inline const platform::kube::GroupVersionKind kAppGVK{"kappctrl.k14s.io", "v1alpha1", "App"};
inline const platform::kube::GroupVersionKind kPackageInstallGVK{"packaging.carvel.dev", "v1alpha1",
                                                                 "PackageInstall"};

// The same kinds as the resources of item selectors and item identifiers.
inline constexpr char kPackagingGroup[] = "packaging.carvel.dev";
inline constexpr char kPackageInstallsResource[] = "packageinstalls";
inline constexpr char kPackageInstallsGroupResource[] = "packageinstalls.packaging.carvel.dev";
inline constexpr char kAppsResource[] = "apps";
inline constexpr char kAppsGroupResource[] = "apps.kappctrl.k14s.io";

}  // namespace pkg::base
