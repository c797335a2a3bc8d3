// What a backup of a Carvel application will carry, read from a live cluster:
// the backup actions run in-process on the objects as the API returns them,
// and each additional item they name is looked up. Reads only; nothing is
// ever written to the cluster.
//
// The namespace and PackageInstall reports come from the plugin's own
// actions (pkg/carvel), so what they say is what a backup does: the same
// additional items in the same order, the same annotation, the same error.
#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/carvel/cluster_reads.h"
#include "pkg/plugin/orvanta/backupitemaction/v2/backup_item_action.h"
#include "pkg/util/logging/logger.h"
#include "platform/errors/errors.h"
#include "platform/kube/client.h"

namespace pkg::inspect {

// Where an additional item stands in the cluster.
enum class ItemState {
  Present,
  Missing,    // referenced, but not in the cluster: the backup still lists it
  Forbidden,  // the reader may not get it
  Error,      // the get failed otherwise
  Unchecked,  // a resource this tool does not look up
};
const char* StateName(ItemState s);  // "present", "missing", …

struct ItemCheck {
  std::string resource;  // "secrets", "apps.kappctrl.k14s.io"
  std::string ns, name;
  ItemState state = ItemState::Unchecked;
  std::string detail;  // the API's message when the get did not find it
};

struct Report {
  std::string kind;  // "namespace" or "packageinstall"
  std::string ns;    // empty for a namespace
  std::string name;
  // The backup item would be taken as it is, with nothing added (a namespace
  // without the kapp label).
  bool passesThrough = false;
  bool ok = false;
  std::string error;   // the action's error: the lookup that failed
  std::string reason;  // the API's reason behind it ("Forbidden", "NotFound"), if any
  // Annotations the action adds or changes on the item.
  std::map<std::string, std::string> annotations;
  std::vector<ItemCheck> items;  // the additional items, in the action's order

  std::string Ref() const { return ns.empty() ? name : ns + "/" + name; }
  // Additional items that are referenced but not found.
  size_t MissingItems() const;
};

struct Options {
  // Look each additional item up (a get each).
  bool checkItems = true;
  // The action's own log lines go here (null: nowhere).
  std::shared_ptr<pkg::util::logging::Logger> actionLog;
};

class Inspector {
 public:
  // client reads the objects and the additional items; the actions read
  // through a ClusterReader over the same client.
  Inspector(std::shared_ptr<platform::kube::Client> client, Options opts);

  // Errors: the object itself could not be read (not found, forbidden, …).
  // A failing backup action is a report with ok false, not an error.
  platform::errors::Result<Report> Namespace(const std::string& name);
  platform::errors::Result<Report> PackageInstall(const std::string& ns, const std::string& name);

  // Every PackageInstall and every kapp-labelled namespace, PackageInstalls
  // first, each in the API's list order. The App list is read once for the
  // whole run. progress(done, total) is called as the work goes on. Errors:
  // a list that could not be read.
  platform::errors::Result<std::vector<Report>> All(
      const std::function<void(std::string_view stage, size_t done, size_t total)>& progress);

 private:
  platform::errors::Result<Report> run(const std::string& kind, const boost::json::object& obj);
  void checkItems(Report& r);

  std::shared_ptr<platform::kube::Client> client_;
  Options opts_;
  std::shared_ptr<pkg::carvel::ClusterReader> reader_;
  std::shared_ptr<pkg::plugin::orvanta::backupitemaction::v2::BackupItemAction> nsAction_,
      pkgiAction_;
  pkg::plugin::orvanta::Backup backup_;
};

// The reports for people: aligned, with colour when asked for.
std::string RenderReport(const Report& r, bool colour);
std::string RenderAll(const std::vector<Report>& reports, bool colour);

// The reports for scripts (the shape is in the README).
boost::json::object ReportJSON(const Report& r);
boost::json::object AllJSON(const std::vector<Report>& reports);

}  // namespace pkg::inspect
