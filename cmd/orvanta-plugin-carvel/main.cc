// orvanta-plugin-carvel: Orvanta's item actions for applications that
// kapp-controller installs from Carvel packages.
//
// Start-up builds the cluster client (in-cluster or kubeconfig settings),
// registers the five actions and serves Orvanta until it shuts the process
// down. Command-line arguments are ignored. ORVANTA_CARVEL_APP_LIST_TTL (a Go
// duration) lets the namespaces of one backup share one App list for that
// long; ORVANTA_CARVEL_LOG_LEVEL ("debug", …) sets the log level (default
// info).
#include <malloc.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/names.h"
#include "pkg/carvel/cluster_client.h"
#include "pkg/carvel/cluster_reads.h"
#include "pkg/carvel/namespace_backup_item_action.h"
#include "pkg/carvel/package_install_backup_item_action.h"
#include "pkg/carvel/package_restore_action.h"
#include "pkg/carvel/volumesnapshot_restore_action.h"
#include "pkg/certmanager/certmanager_restore_action.h"
#include "pkg/cmd/util/flag/log_level.h"
#include "pkg/plugin/framework/server.h"
#include "platform/util/process_groups.h"

namespace {

namespace errors = platform::errors;
namespace logging = pkg::util::logging;
using PluginPtr = std::shared_ptr<pkg::plugin::orvanta::Plugin>;

}  // namespace

int main(int argc, char** argv) {
  // gRPC starts about ten threads. Left to itself, malloc gives each thread
  // that allocates an arena of its own (a 64 MB reservation and fresh pages
  // to fault in), up to eight per CPU; one arena per CPU keeps threads on
  // different CPUs apart just as well, and costs less to start.
  ::mallopt(M_ARENA_MAX, std::max(2, int(std::thread::hardware_concurrency())));

  // What an exec credential plugin starts and leaves behind when it is
  // killed comes to this process rather than to init, so that it is reaped
  // with its group and nothing of a run survives the plugin.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  // Checked before anything starts: a bad setting ends the process as a bad
  // cluster configuration does, with one line and status 1.
  auto appListTTL = pkg::carvel::AppListTTLFromEnv();
  if (!appListTTL) {
    std::fprintf(stderr, "ERROR: %s\n", appListTTL.error().Text().c_str());
    return 1;
  }
  auto logLevel = pkg::cmd::util::flag::LogLevelFromEnv();
  if (!logLevel) {
    std::fprintf(stderr, "ERROR: %s\n", logLevel.error().Text().c_str());
    return 1;
  }

  // Created first: gRPC's set-up runs alongside the cluster client's.
  auto server = pkg::plugin::framework::NewServer();
  // Serve sets the configured level on the process logger.
  if (*logLevel) (void)server->GetConfig().LogLevel.Set(logging::LevelName(**logLevel));

  // Discovery, the scheme and the client; nothing is sent to the API server
  // yet, so a cluster that is down fails the first read, not the start.
  auto client = pkg::carvel::NewClusterClient();
  if (!client) {
    // The error's text is the whole failure line.
    std::fprintf(stderr, "%s\n", client.error().Text().c_str());
    return 1;
  }
  std::shared_ptr<pkg::carvel::ClusterReader> crClient = pkg::carvel::NewClusterReader(*client);

  server->SetArgs(argc, argv)
      .RegisterRestoreItemAction(pkg::base::kPackageRestoreActionName,
                                 [](const logging::FieldLogger& log) -> errors::Result<PluginPtr> {
                                   return pkg::carvel::NewPackageRestoreAction(log);
                                 })
      .RegisterRestoreItemAction(pkg::base::kVolumeSnapshotRestoreActionName,
                                 [](const logging::FieldLogger& log) -> errors::Result<PluginPtr> {
                                   return pkg::carvel::NewVolumeSnapshotRestoreAction(log);
                                 })
      .RegisterRestoreItemAction(pkg::base::kCertManagerRestoreActionName,
                                 [](const logging::FieldLogger& log) -> errors::Result<PluginPtr> {
                                   return pkg::certmanager::NewCertManagerRestoreAction(log);
                                 })
      .RegisterBackupItemActionV2(
          pkg::base::kNamespaceBackupItemActionName,
          [crClient,
           ttl = *appListTTL](const logging::FieldLogger& log) -> errors::Result<PluginPtr> {
            pkg::carvel::RouteClusterClientLog(log);
            return pkg::carvel::NewNamespaceBackupItemAction(log, crClient, ttl);
          })
      .RegisterBackupItemActionV2(
          pkg::base::kPackageInstallBackupItemActionName,
          [crClient](const logging::FieldLogger& log) -> errors::Result<PluginPtr> {
            pkg::carvel::RouteClusterClientLog(log);
            return pkg::carvel::NewPackageInstallBackupItemAction(log, crClient);
          });
  int status = server->Serve();
  // However serving ended, no exec credential plugin outlives the process.
  platform::util::EndProcessGroups(std::chrono::milliseconds(300));
  return status;
}
