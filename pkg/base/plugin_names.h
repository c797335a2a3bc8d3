// The names under which this process registers its five plugins. All share
// one vendor prefix, a DNS subdomain of ours.
#pragma once

namespace pkg::base {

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

}  // namespace pkg::base
