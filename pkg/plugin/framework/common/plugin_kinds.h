// The kinds of plugin a plugin process can serve. A kind's text is its key in
// the transport's plugin map and the "kind" of a listed plugin.
#pragma once

#include <string>
#include <vector>

namespace pkg::plugin::framework::common {

using PluginKind = std::string;

inline const PluginKind PluginKindBackupItemAction = "BackupItemAction";
inline const PluginKind PluginKindBackupItemActionV2 = "BackupItemActionV2";
inline const PluginKind PluginKindVolumeSnapshotter = "VolumeSnapshotter";
inline const PluginKind PluginKindObjectStore = "ObjectStore";
inline const PluginKind PluginKindPluginLister = "PluginLister";
inline const PluginKind PluginKindRestoreItemAction = "RestoreItemAction";
inline const PluginKind PluginKindRestoreItemActionV2 = "RestoreItemActionV2";
inline const PluginKind PluginKindDeleteItemAction = "DeleteItemAction";
inline const PluginKind PluginKindItemBlockAction = "ItemBlockAction";

// The eight kinds that hold plugins (every kind but PluginLister), in the
// order the server walks them when it lists its plugins.
const std::vector<PluginKind>& AllPluginKinds();

}  // namespace pkg::plugin::framework::common
