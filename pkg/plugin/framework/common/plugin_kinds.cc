#include "pkg/plugin/framework/common/plugin_kinds.h"

namespace pkg::plugin::framework::common {

const std::vector<PluginKind>& AllPluginKinds() {
  static const std::vector<PluginKind> kinds = {
      PluginKindBackupItemAction, PluginKindBackupItemActionV2, PluginKindVolumeSnapshotter,
      PluginKindObjectStore,      PluginKindRestoreItemAction,  PluginKindRestoreItemActionV2,
      PluginKindDeleteItemAction, PluginKindItemBlockAction,
  };
  return kinds;
}

}  // namespace pkg::plugin::framework::common
