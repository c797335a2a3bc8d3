// The volume snapshotter interface: creates volumes from snapshots and
// snapshots from volumes. Served by the "generated.VolumeSnapshotter" service.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "pkg/plugin/orvanta/shared.h"
#include "platform/errors/errors.h"

namespace pkg::plugin::orvanta::volumesnapshotter {

// What GetVolumeInfo returns; the two fields have the same types as the volumeType and iops
// arguments of CreateVolumeFromSnapshot.
struct VolumeInfo {
  std::string VolumeType;
  std::optional<int64_t> IOPS;  // none: the volume type has no IOPS setting
};

// Virtual inheritance gives an object that implements several plugin kinds a single Plugin base.
// Getting here from a Plugin pointer takes dynamic_cast, since static_cast cannot go down from a
// virtual base.
class VolumeSnapshotter : public virtual Plugin {
 public:
  virtual ~VolumeSnapshotter() = default;
  virtual platform::errors::Result<std::string> CreateSnapshot(
      const std::string& volumeID, const std::string& volumeAZ,
      const std::map<std::string, std::string>& tags) = 0;
  virtual platform::errors::Result<std::string> CreateVolumeFromSnapshot(
      const std::string& snapshotID, const std::string& volumeType, const std::string& volumeAZ,
      std::optional<int64_t> iops) = 0;
  virtual platform::errors::Status DeleteSnapshot(const std::string& snapshotID) = 0;
  virtual platform::errors::Result<std::string> GetVolumeID(const Item& persistentVolume) = 0;
  virtual platform::errors::Result<VolumeInfo> GetVolumeInfo(const std::string& volumeID,
                                                             const std::string& volumeAZ) = 0;
  // Plugin's threading rule covers this method too: it may run beside other calls, so state it
  // sets needs a guard.
  virtual platform::errors::Status Init(const std::map<std::string, std::string>& config) = 0;
  // persistentVolume is const, so the result comes back as an Item of its own.
  virtual platform::errors::Result<Item> SetVolumeID(const Item& persistentVolume,
                                                     const std::string& volumeID) = 0;
};

}  // namespace pkg::plugin::orvanta::volumesnapshotter
