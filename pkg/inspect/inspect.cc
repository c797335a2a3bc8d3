/*
 * Runs the backup actions on live cluster objects outside a backup and reports what each would do.
 * The single-object methods read one object and All lists many; both hand the objects to run,
 * which calls the matching action, compares annotations, turns the returned identifiers into
 * checks and, if the options ask for it, has checkItems read each one. The render and JSON
 * functions work on finished Reports alone and do not read the cluster. The reader, the two
 * actions and one Backup belong to the Inspector and are shared by its calls.
 */
#include "pkg/inspect/inspect.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "pkg/base/names.h"
#include "pkg/carvel/namespace_backup_item_action.h"
#include "pkg/carvel/package_install_backup_item_action.h"
#include "platform/kube/api_errors.h"

namespace pkg::inspect {
namespace {

namespace errors = platform::errors;
namespace kube = platform::kube;
namespace bj = boost::json;
using pkg::base::kPackageInstallGVK;

const kube::GroupVersionKind kNamespaceGVK{"", "v1", "Namespace"};

// How to get each kind of additional item the actions name.
std::optional<kube::GroupVersionKind> KindOf(const std::string& resource) {
  // The keys must match the text that ResourceIdentifier::String() gives, since that is what
  // checkItems looks up. A resource with no entry is reported as unchecked, so an action that
  // starts naming a new kind needs a line here.
  static const std::map<std::string, kube::GroupVersionKind> kinds = {
      {pkg::base::kPackageInstallsGroupResource, kPackageInstallGVK},
      {pkg::base::kAppsGroupResource, pkg::base::kAppGVK},
      {"secrets", {"", "v1", "Secret"}},
      {"configmaps", {"", "v1", "ConfigMap"}},
      {"serviceaccounts", {"", "v1", "ServiceAccount"}},
      {"namespaces", kNamespaceGVK},
  };
  auto it = kinds.find(resource);
  if (it == kinds.end()) return std::nullopt;
  return it->second;
}

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// them apart.
std::string Str(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The result points into o, so it is valid only while o lives unchanged. Null covers both a
// missing key and a value of another type.
const bj::object* Obj(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

// Values that are not strings are left out, and an item without metadata or annotations gives an
// empty map.
std::map<std::string, std::string> Annotations(const bj::object& item) {
  std::map<std::string, std::string> out;
  const bj::object* md = Obj(item, "metadata");
  const bj::object* an = md ? Obj(*md, "annotations") : nullptr;
  if (!an) return out;
  for (const auto& [k, v] : *an) {
    if (v.is_string()) out.emplace(std::string(k), std::string(v.get_string()));
  }
  return out;
}

// Only the presence of the key counts, not its value.
bool HasLabel(const bj::object& obj, std::string_view key) {
  const bj::object* md = Obj(obj, "metadata");
  const bj::object* labels = md ? Obj(*md, "labels") : nullptr;
  return labels && labels->contains(key);
}

// Empty when the error holds no API status; checkItems then files the item under Error.
std::string Reason(const errors::Error& e) {
  auto* api = e.As<kube::APIStatusError>();
  return api ? api->Reason() : std::string();
}

// The one Backup every action call of an inspector belongs to: the
// namespaces of one run share one App list, as those of one backup do.
pkg::plugin::orvanta::Backup InspectBackup() {
  pkg::plugin::orvanta::Backup b;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The nanosecond time in the uid sets this Backup apart from those of Inspectors made at other
  // moments.
  b.raw = bj::object{
      {"apiVersion", "orvanta.io/v1"},
      {"kind", "Backup"},
      {"metadata",
       bj::object{
           {"name", "orvanta-carvel-inspect"},
           {"uid", "orvanta-carvel-inspect-" +
                       std::to_string(
                           std::chrono::duration_cast<std::chrono::nanoseconds>(now).count())}}},
      {"spec", bj::object{}},
  };
  return b;
}

const char* kGreen = "\033[32m";
const char* kRed = "\033[31m";
const char* kYellow = "\033[33m";
const char* kReset = "\033[0m";

std::string Paint(const std::string& s, const char* colour, bool on) {
  return on ? std::string(colour) + s + kReset : s;
}

// Red marks items known to be missing or whose read failed. Forbidden and Unchecked fall to
// yellow, because neither says whether the item exists.
const char* StateColour(ItemState s) {
  switch (s) {
    case ItemState::Present:
      return kGreen;
    case ItemState::Missing:
    case ItemState::Error:
      return kRed;
    default:
      return kYellow;
  }
}

// Counts bytes and leaves longer text whole. Callers pad before they add colour, since escape
// codes would count towards the width.
std::string Pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace

const char* StateName(ItemState s) {
  switch (s) {
    case ItemState::Present:
      return "present";
    case ItemState::Missing:
      return "missing";
    case ItemState::Forbidden:
      return "forbidden";
    case ItemState::Error:
      return "error";
    case ItemState::Unchecked:
      return "unchecked";
  }
  // Reached only for a value outside the enumerators. With no default case in the switch,
  // compilers can warn when a new state is not handled.
  return "unchecked";
}

// Forbidden, Error and Unchecked items do not count. Without the item check nothing is marked
// Missing by checkItems.
size_t Report::MissingItems() const {
  return static_cast<size_t>(std::count_if(items.begin(), items.end(), [](const ItemCheck& c) {
    return c.state == ItemState::Missing;
  }));
}

Inspector::Inspector(std::shared_ptr<kube::Client> client, Options opts)
    : client_(std::move(client)), opts_(std::move(opts)), backup_(InspectBackup()) {
  // The reader has to exist before the two actions, which share it.
  reader_ = pkg::carvel::NewClusterReader(client_);
  const auto log = opts_.actionLog ? opts_.actionLog->Fields() : pkg::util::logging::FieldLogger();
  // One App list serves every namespace of the run, however long it takes.
  nsAction_ = pkg::carvel::NewNamespaceBackupItemAction(log, reader_, std::chrono::hours(24));
  pkgiAction_ = pkg::carvel::NewPackageInstallBackupItemAction(log, reader_);
}

// A failing action gives a Report with ok false, not a failed Result, so All can carry on with the
// next object.
errors::Result<Report> Inspector::run(const std::string& kind, const bj::object& obj) {
  Report r;
  r.kind = kind;
  if (const bj::object* md = Obj(obj, "metadata")) {
    r.name = Str(*md, "name");
    if (kind != "namespace") r.ns = Str(*md, "namespace");
  }
  // Any kind other than "namespace" goes to the PackageInstall action.
  auto& action = kind == "namespace" ? nsAction_ : pkgiAction_;
  errors::Result<pkg::plugin::orvanta::backupitemaction::v2::ExecuteResult> res;
  // An exception from the action becomes an ordinary failure of this one object and does not end
  // the whole run.
  try {
    res = action->Execute(obj, backup_);
  } catch (const std::exception& e) {
    res = errors::Fail(errors::Errorf("the backup action failed: %s", e.what()));
  }
  if (!res) {
    r.error = res.error().Text();
    r.reason = Reason(res.error());
    return r;
  }
  r.ok = true;
  if (res->UpdatedItem) {
    // Keeps only annotations the action added or changed. If the object had a=1 and comes back
    // with a=1 and b=true, only b=true is reported; a removed annotation is not.
    const auto before = Annotations(obj);
    for (const auto& [k, v] : Annotations(*res->UpdatedItem)) {
      auto it = before.find(k);
      if (it == before.end() || it->second != v) r.annotations.emplace(k, v);
    }
  }
  for (const auto& id : res->AdditionalItems) {
    ItemCheck c;
    c.resource = id.String();
    c.ns = id.Namespace;
    c.name = id.Name;
    r.items.push_back(std::move(c));
  }
  // Has to follow both loops above: an object passes through when the action neither named an item
  // nor changed an annotation.
  r.passesThrough = r.items.empty() && r.annotations.empty();
  if (opts_.checkItems) checkItems(r);
  return r;
}

void Inspector::checkItems(Report& r) {
  for (auto& c : r.items) {
    auto gvk = KindOf(c.resource);
    if (!gvk) {
      c.state = ItemState::Unchecked;
      continue;
    }
    auto got = client_->Get(*gvk, c.ns, c.name);
    if (got) {
      c.state = ItemState::Present;
      continue;
    }
    // The error text is kept for Missing items too. RenderReport prints a fixed phrase in its
    // place, while ReportJSON gives it as the detail.
    c.detail = got.error().Text();
    const std::string reason = Reason(got.error());
    c.state = reason == "NotFound"    ? ItemState::Missing
              : reason == "Forbidden" ? ItemState::Forbidden
                                      : ItemState::Error;
  }
}

// A failed read is returned as an error, because there is no object to run the action on.
errors::Result<Report> Inspector::Namespace(const std::string& name) {
  auto obj = client_->Get(kNamespaceGVK, "", name);
  if (!obj) return errors::Fail(errors::Wrapf(obj.error(), "reading namespace %s", name));
  return run("namespace", *obj);
}

errors::Result<Report> Inspector::PackageInstall(const std::string& ns, const std::string& name) {
  auto obj = client_->Get(kPackageInstallGVK, ns, name);
  if (!obj)
    return errors::Fail(errors::Wrapf(obj.error(), "reading packageinstall %s/%s", ns, name));
  return run("packageinstall", *obj);
}

errors::Result<std::vector<Report>> Inspector::All(
    const std::function<void(std::string_view stage, size_t done, size_t total)>& progress) {
  // The callback may be empty. While listing, total is 0 because the final count is not yet known.
  auto note = [&](std::string_view stage, size_t done, size_t total) {
    if (progress) progress(stage, done, total);
  };
  std::vector<bj::object> objects;
  std::vector<std::string> kinds;
  auto st = client_->List(
      kPackageInstallGVK, "",
      [&](const bj::object& o) -> errors::Status {
        // Copies the object into default storage, so the kept copy does not depend on the memory
        // resource of the one passed in. Entry i of kinds belongs to entry i of objects, so the
        // two must grow and shrink together.
        objects.emplace_back(o, bj::storage_ptr());
        kinds.emplace_back("packageinstall");
        if (objects.size() % 500 == 0) note("listing PackageInstalls", objects.size(), 0);
        return {};
      },
      // A list cut half way is read again from the start: what the cut try
      // showed is dropped, so nothing is checked twice.
      [&] {
        objects.clear();
        kinds.clear();
      });
  if (!st)
    return errors::Fail(errors::Wrap(st.error(), "listing packageinstalls.packaging.carvel.dev"));
  // Marks where the PackageInstalls end, so that a restarted namespace listing can drop its own
  // entries and nothing else.
  const size_t pkgis = objects.size();
  note("listing PackageInstalls", pkgis, 0);
  // The namespaces the namespace action acts on: its own selector, a label
  // key that must be present.
  auto selector = nsAction_->AppliesTo();
  if (!selector)
    return errors::Fail(errors::Wrap(selector.error(), "the namespace action's selector"));
  const std::string label = selector->LabelSelector;
  size_t seen = 0;
  st = client_->List(
      kNamespaceGVK, "",
      [&](const bj::object& o) -> errors::Status {
        // Counts each namespace read, also those the label test then drops, so progress shows how
        // far the listing has come.
        if (++seen % 500 == 0) note("listing namespaces", seen, 0);
        if (!label.empty() && !HasLabel(o, label)) return {};
        objects.emplace_back(o, bj::storage_ptr());
        kinds.emplace_back("namespace");
        return {};
      },
      [&] {
        seen = 0;
        // With 3 PackageInstalls and 2 namespaces gathered before the cut, both vectors shrink
        // from 5 back to 3.
        objects.resize(pkgis);
        kinds.resize(pkgis);
      });
  if (!st) return errors::Fail(errors::Wrap(st.error(), "listing namespaces"));
  note("listing namespaces", seen, 0);

  std::vector<Report> out;
  out.reserve(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    // Sent before the check, so i is the number already finished; the call after the loop reports
    // the full count.
    note("checking", i, objects.size());
    auto r = run(kinds[i], objects[i]);
    if (!r) return errors::Fail(r.error());
    out.push_back(std::move(*r));
  }
  note("checking", objects.size(), objects.size());
  return out;
}

std::string RenderReport(const Report& r, bool colour) {
  std::string s = r.kind + " " + r.Ref() + ": ";
  if (!r.ok) {
    s += Paint("would fail", kRed, colour) + "\n  error: " + r.error + "\n";
    return s;
  }
  if (r.passesThrough) {
    return s + Paint("passes through", kGreen, colour) +
           ": the backup takes it as it is, with no additional items\n";
  }
  s += Paint("ok", kGreen, colour);
  if (size_t m = r.MissingItems(); m > 0) {
    s += ", " + Paint(std::to_string(m) + " referenced item" + (m == 1 ? "" : "s") + " missing",
                      kRed, colour);
  }
  s += "\n";
  for (const auto& [k, v] : r.annotations) s += "  sets annotation " + k + "=\"" + v + "\"\n";
  s += "  additional items (" + std::to_string(r.items.size()) + "):\n";
  // The first pass finds the widest resource and object texts, and the second pads to them. The
  // state comes last, so its colour codes cannot shift a column.
  size_t wr = 0, wo = 0;
  for (const auto& c : r.items) {
    wr = std::max(wr, c.resource.size());
    wo = std::max(wo, (c.ns.empty() ? c.name : c.ns + "/" + c.name).size());
  }
  for (const auto& c : r.items) {
    s += "    " + Pad(c.resource, wr) + "  " +
         Pad(c.ns.empty() ? c.name : c.ns + "/" + c.name, wo) + "  ";
    s += Paint(StateName(c.state), StateColour(c.state), colour);
    // Missing is tested first, so its raw error text is not printed; other states show their
    // detail if they have one.
    if (c.state == ItemState::Missing) {
      s += " (referenced but not in the cluster; the backup still lists it)";
    } else if (!c.detail.empty()) {
      s += ": " + c.detail;
    }
    s += "\n";
  }
  return s;
}

std::string RenderAll(const std::vector<Report>& reports, bool colour) {
  // The starting widths are the lengths of "KIND" and "OBJECT", so the header fits even with no
  // reports. A "packageinstall" row widens the first column to 14.
  size_t wk = 4, wo = 6;
  for (const auto& r : reports) {
    wk = std::max(wk, r.kind.size());
    wo = std::max(wo, r.Ref().size());
  }
  std::string s = Pad("KIND", wk) + "  " + Pad("OBJECT", wo) + "  RESULT\n";
  size_t ok = 0, failed = 0, missing = 0;
  for (const auto& r : reports) {
    std::string result;
    if (!r.ok) {
      ++failed;
      result = Paint("would fail", kRed, colour) + ": " + r.error;
    } else {
      ++ok;
      result = Paint(r.passesThrough ? "passes through" : "ok", kGreen, colour);
      if (!r.passesThrough) {
        result += " (" + std::to_string(r.items.size()) + " additional item" +
                  (r.items.size() == 1 ? "" : "s") + ")";
      }
      if (size_t m = r.MissingItems(); m > 0) {
        // Counts reports, not items: two reports lacking 3 and 1 items add 2. They are still part
        // of the ok count.
        ++missing;
        result +=
            ", " + Paint(std::to_string(m) + " referenced item" + (m == 1 ? "" : "s") + " missing",
                         kRed, colour);
      }
    }
    // One line each: an error that spans lines is folded.
    std::replace(result.begin(), result.end(), '\n', ' ');
    s += Pad(r.kind, wk) + "  " + Pad(r.Ref(), wo) + "  " + result + "\n";
  }
  s += std::to_string(reports.size()) + " checked: " + std::to_string(ok) + " ok, " +
       std::to_string(failed) + " would fail";
  if (missing > 0) s += ", " + std::to_string(missing) + " with referenced items missing";
  s += "\n";
  return s;
}

bj::object ReportJSON(const Report& r) {
  bj::object o;
  o["kind"] = r.kind;
  if (!r.ns.empty()) o["namespace"] = r.ns;
  o["name"] = r.name;
  o["result"] = !r.ok ? "fail" : r.passesThrough ? "passthrough" : "ok";
  // A failed report ends here, without the annotations and additionalItems keys, so readers must
  // look at result first. In a successful one both keys are present even when empty.
  if (!r.ok) {
    o["error"] = r.error;
    if (!r.reason.empty()) o["reason"] = r.reason;
    return o;
  }
  bj::object an;
  for (const auto& [k, v] : r.annotations) an[k] = v;
  o["annotations"] = std::move(an);
  bj::array items;
  for (const auto& c : r.items) {
    bj::object i{{"resource", c.resource}, {"name", c.name}, {"state", StateName(c.state)}};
    if (!c.ns.empty()) i["namespace"] = c.ns;
    if (!c.detail.empty()) i["detail"] = c.detail;
    items.push_back(std::move(i));
  }
  o["additionalItems"] = std::move(items);
  return o;
}

bj::object AllJSON(const std::vector<Report>& reports) {
  bj::array results;
  // Each report adds to exactly one of ok and failed, so the two sum to checked. The missing count
  // overlaps with ok, because run leaves a failed report without items.
  int64_t ok = 0, failed = 0, missing = 0;
  for (const auto& r : reports) {
    results.push_back(ReportJSON(r));
    (r.ok ? ok : failed) += 1;
    if (r.MissingItems() > 0) ++missing;
  }
  return bj::object{{"results", std::move(results)},
                    {"summary", bj::object{{"checked", static_cast<int64_t>(reports.size())},
                                           {"ok", ok},
                                           {"failed", failed},
                                           {"withMissingItems", missing}}}};
}

}  // namespace pkg::inspect
