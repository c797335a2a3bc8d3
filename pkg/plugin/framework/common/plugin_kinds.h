// The kinds of plugin a plugin process can serve. A kind's text is its key in
// the transport's plugin map and the "kind" of a listed plugin.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pkg::plugin::framework::common {

using PluginKind = std::string;

// The eight kinds that hold plugins, one row each, in the order the server
// lists their plugins. Everything per kind is driven from here: the kind's
// name (PluginKind<Kind>), the server's registration forms (Register<Kind>
// and Register<Plural>), the adapter built around the service (a class in
// pkg::plugin::framework), and the text of the lookup error
// "<type> is not <what>". A row holds no comma inside a column.
//
//   X(Kind, Plural, Service, what)
#define ORVANTA_PLUGIN_KINDS(X)                                                                    \
  X(BackupItemAction, BackupItemActions, BackupItemActionGRPCServer, "a backup item action")       \
  X(BackupItemActionV2, BackupItemActionsV2, backupitemaction::v2::BackupItemActionGRPCServer,     \
    "a backup item action")                                                                        \
  X(VolumeSnapshotter, VolumeSnapshotters, VolumeSnapshotterGRPCServer, "a volume snapshotter")    \
  X(ObjectStore, ObjectStores, ObjectStoreGRPCServer, "an object store")                           \
  X(RestoreItemAction, RestoreItemActions, RestoreItemActionGRPCServer, "a restore item action")   \
  X(RestoreItemActionV2, RestoreItemActionsV2, restoreitemaction::v2::RestoreItemActionGRPCServer, \
    "a restore item action (v2)")                                                                  \
  X(DeleteItemAction, DeleteItemActions, DeleteItemActionGRPCServer, "a delete item action")       \
  X(ItemBlockAction, ItemBlockActions, itemblockaction::v1::ItemBlockActionGRPCServer,             \
    "an ItemBlock action")

#define ORVANTA_PLUGIN_KIND_NAME(Kind, ...) inline const PluginKind PluginKind##Kind = #Kind;
ORVANTA_PLUGIN_KINDS(ORVANTA_PLUGIN_KIND_NAME)
#undef ORVANTA_PLUGIN_KIND_NAME

// A kind's row number in the table, for the places that keep one thing per
// kind in table order: PluginKindIndex::BackupItemAction is 0.
#define ORVANTA_PLUGIN_KIND_INDEX(Kind, ...) Kind,
enum class PluginKindIndex : size_t { ORVANTA_PLUGIN_KINDS(ORVANTA_PLUGIN_KIND_INDEX) };
#undef ORVANTA_PLUGIN_KIND_INDEX

// The kind of the plugin lister, which holds the list instead of plugins.
inline const PluginKind PluginKindPluginLister = "PluginLister";

// The eight kinds that hold plugins, in table order.
const std::vector<PluginKind>& AllPluginKinds();

}  // namespace pkg::plugin::framework::common
