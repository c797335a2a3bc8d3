/*
 * Adds one annotation to each selected VolumeSnapshot during restore: AppliesTo narrows the choice
 * by resource and label, and Execute decodes the item, sets the annotation and encodes the result.
 */
#include "pkg/carvel/volumesnapshot_restore_action.h"

#include "pkg/base/names.h"
#include "pkg/resources/resources.h"
#include "pkg/util/logging/log_scope.h"

namespace pkg::carvel {

namespace errors = platform::errors;
using pkg::plugin::orvanta::ResourceSelector;
using pkg::plugin::orvanta::RestoreItemActionExecuteInput;
using pkg::plugin::orvanta::RestoreItemActionExecuteOutput;

using pkg::base::kKappOwnedForDeletionAnnotation;

std::shared_ptr<VolumeSnapshotRestoreAction> NewVolumeSnapshotRestoreAction(
    const pkg::util::logging::FieldLogger& logger) {
  return std::make_shared<VolumeSnapshotRestoreAction>(
      logger.WithField("RIA", std::string(pkg::base::kVolumeSnapshotRestoreActionName)));
}

errors::Result<ResourceSelector> VolumeSnapshotRestoreAction::AppliesTo() {
  ResourceSelector s;
  s.IncludedResources = {"volumesnapshots.snapshot.storage.k8s.io"};
  // Narrows the choice beyond the resource type. Without it, snapshots that do not carry the kapp
  // label would be annotated too.
  s.LabelSelector = pkg::base::kKappAppLabel;
  return s;
}

errors::Result<RestoreItemActionExecuteOutput> VolumeSnapshotRestoreAction::Execute(
    const RestoreItemActionExecuteInput& input) {
  pkg::util::logging::ExecutionLogScope scope(logger);

  auto snapshot = pkg::resources::Decode<pkg::resources::VolumeSnapshot>(input.Item);
  // An item that does not decode fails the call, so no updated item is returned for it.
  if (!snapshot) {
    return errors::Fail(errors::Wrap(snapshot.error(),
                                     "failed to convert unstructured content into VolumeSnapshot"));
  }

  // Adds the key or replaces the value already there, so a second run over the same snapshot gives
  // the same result.
  snapshot->Metadata.Annotations[kKappOwnedForDeletionAnnotation] = "";
  logger.Infof("add annotation %q to the VolumeSnapshot %q", kKappOwnedForDeletionAnnotation,
               snapshot->Metadata.Namespace + "/" + snapshot->Metadata.Name);

  // Encoding a typed record cannot fail; the updated item is exactly the shape.
  RestoreItemActionExecuteOutput out;
  out.UpdatedItem = pkg::resources::Encode(*snapshot);
  return out;
}

}  // namespace pkg::carvel
