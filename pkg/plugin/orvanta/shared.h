// Records that actions and plugin services exchange: selectors, identifiers
// of further items, and the progress of long-running operations.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace pkg::plugin::orvanta {

// Every plugin object derives from Plugin, so that a registry can hold objects
// of any kind and a service can check the kind it needs (dynamic_cast).
//
// What every plugin kind may rely on, and must allow:
// - The object is made by its factory on the first call that names it and
//   then serves every later call for that name until the process exits; it is
//   never destroyed before.
// - Each call from the host runs on a thread of its own, with no limit on how
//   many run at once, so any method may run concurrently with any other,
//   including itself, on one object. Keep nothing that a call changes, or
//   guard it.
// - A returned error fails that one call: the host sees a gRPC status with
//   code Unknown and the error's text (and the error's stack, if it has one).
//   The object stays registered and serves the next call. Nothing is retried.
// - A thrown exception is a panic: the call fails with code Aborted and the
//   process goes on.
class Plugin {
 public:
  virtual ~Plugin() = default;
};

// An item: one Kubernetes object in its JSON form.
using Item = boost::json::object;

// Orvanta's Backup and Restore resources as the services decode them.
// Only spec.includedNamespaces / spec.excludedNamespaces of the Backup are
// read by actions; the whole object is kept for plugins that want more.
struct Backup {
  std::vector<std::string> includedNamespaces;
  std::vector<std::string> excludedNamespaces;
  boost::json::value raw;  // the decoded document (null for "null")
};
struct Restore {
  boost::json::value raw;
};

struct ResourceSelector {
  std::vector<std::string> IncludedNamespaces;
  std::vector<std::string> ExcludedNamespaces;
  std::vector<std::string> IncludedResources;
  std::vector<std::string> ExcludedResources;
  std::string LabelSelector;
};

struct GroupVersionResource {
  std::string Group;
  std::string Version;
  std::string Resource;
  bool operator==(const GroupVersionResource&) const = default;
};

struct ResourceIdentifier {
  std::string Group;
  std::string Resource;
  std::string Namespace;
  std::string Name;

  // "resource.group", or "resource" for the core group.
  std::string String() const;
  // True when both Group and Resource are empty.
  bool Empty() const;
  GroupVersionResource WithVersion(std::string version) const;
  std::unique_ptr<ResourceIdentifier> DeepCopy() const;
  void DeepCopyInto(ResourceIdentifier& out) const;

  bool operator==(const ResourceIdentifier&) const = default;
};

// %v and %+v of an identifier are its String(); a list prints "[a b]".
void FormatValue(std::string& out, char verb, bool plus, const ResourceIdentifier& id);

// A point in time; the zero value (default) is 0001-01-01T00:00:00Z.
struct Time {
  // Seconds since 1970-01-01T00:00:00Z; the zero time is -62135596800.
  int64_t seconds = -62135596800;
  int32_t nanos = 0;
  bool IsZero() const { return seconds == -62135596800 && nanos == 0; }
  bool operator==(const Time&) const = default;
};

struct OperationProgress {
  bool Completed = false;
  std::string Err;
  int64_t NCompleted = 0;
  int64_t NTotal = 0;
  std::string OperationUnits;
  std::string Description;
  Time Started;
  Time Updated;
};

}  // namespace pkg::plugin::orvanta
