// The Carvel PackageInstall shape (packaging.carvel.dev/v1alpha1), the item
// of the package-install backup action and the object the namespace action
// fetches.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/resources/decode.h"
#include "pkg/resources/duration.h"
#include "pkg/resources/object_meta.h"

namespace pkg::resources {

struct KubeconfigSecretRef {
  std::string Name;
  std::string Key;
};

struct AppCluster {
  std::string Namespace;
  // The type carries its namespace because the member has the same name; inside the struct the
  // bare name would change its meaning, which C++ forbids. The PackageRef member below is written
  // this way for the same reason.
  std::optional<pkg::resources::KubeconfigSecretRef> KubeconfigSecretRef;
};

struct VersionSelectionSemverPrereleases {
  std::vector<std::string> Identifiers;
};

struct VersionSelectionSemver {
  std::string Constraints;
  // No value means prereleases were not mentioned; a value without Identifiers stands for an empty
  // object. The optional keeps the two apart when written back.
  std::optional<VersionSelectionSemverPrereleases> Prereleases;
};

struct PackageRef {
  std::string RefName;
  std::optional<VersionSelectionSemver> VersionSelection;
};

struct PackageInstallValuesSecretRef {
  std::string Name;
  std::string Key;
};

struct PackageInstallValues {
  std::optional<PackageInstallValuesSecretRef> SecretRef;
};

struct PackageInstallSpec {
  std::string ServiceAccountName;
  std::optional<AppCluster> Cluster;
  std::optional<pkg::resources::PackageRef> PackageRef;
  std::vector<PackageInstallValues> Values;
  // A plain bool, so after decoding false cannot be told from an absent key, unlike the
  // std::optional members of this struct.
  bool Paused = false;
  bool Canceled = false;
  std::optional<Duration> SyncPeriod;
  bool NoopDelete = false;
  std::string DefaultNamespace;
};

// A kapp-controller status condition.
struct Condition {
  std::string Type;    // always
  std::string Status;  // always
  std::string Reason;
  std::string Message;
};

struct PackageInstallStatus {
  int64_t ObservedGeneration = 0;                    // always
  // The optional separates a null list from an empty one, which a bare vector could not do.
  std::optional<std::vector<Condition>> Conditions;  // always; null when never set
  std::string FriendlyDescription;                   // always
  std::string UsefulErrorMessage;
  std::string Version;
  std::string LastAttemptedVersion;
};

struct PackageInstall {
  std::string APIVersion;
  std::string Kind;
  ObjectMeta Metadata;          // always
  PackageInstallSpec Spec;      // always
  PackageInstallStatus Status;  // always
};

// Defined through ORVANTA_KIND in shapes.cc; sp chooses the memory the returned object is built
// on.
boost::json::object Encode(const PackageInstall& pi, boost::json::storage_ptr sp = {});

}  // namespace pkg::resources
