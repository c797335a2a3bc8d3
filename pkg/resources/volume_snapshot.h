// The CSI VolumeSnapshot shape (snapshot.storage.k8s.io/v1), the item of the
// volume snapshot restore action. Most members are Go pointers upstream, so
// they are std::optional here and survive the re-encoding whenever present.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "pkg/resources/decode.h"
#include "pkg/resources/object_meta.h"
#include "pkg/resources/quantity.h"

namespace pkg::resources {

struct VolumeSnapshotSource {
  std::optional<std::string> PersistentVolumeClaimName;
  std::optional<std::string> VolumeSnapshotContentName;
};

struct VolumeSnapshotSpec {
  VolumeSnapshotSource Source;  // always
  std::optional<std::string> VolumeSnapshotClassName;
};

struct VolumeSnapshotError {
  std::optional<pkg::resources::Time> Time;
  std::optional<std::string> Message;
};

struct VolumeSnapshotStatus {
  std::optional<std::string> BoundVolumeSnapshotContentName;
  std::optional<pkg::resources::Time> CreationTime;
  std::optional<bool> ReadyToUse;
  std::optional<Quantity> RestoreSize;
  std::optional<VolumeSnapshotError> Error;
  std::optional<std::string> VolumeGroupSnapshotName;
};

struct VolumeSnapshot {
  std::string APIVersion;
  std::string Kind;
  ObjectMeta Metadata;      // always
  VolumeSnapshotSpec Spec;  // always
  std::optional<VolumeSnapshotStatus> Status;
};

boost::json::object Encode(const VolumeSnapshot& vs, boost::json::storage_ptr sp = {});

}  // namespace pkg::resources
