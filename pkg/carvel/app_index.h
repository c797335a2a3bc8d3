// Lets the kapp-labelled namespaces of one backup share one App list.
//
// Without it the namespace action lists every App of the cluster for every
// labelled namespace: a backup of N namespaces in a cluster of M Apps reads
// N x M Apps. With an App list time-to-live (ORVANTA_CARVEL_APP_LIST_TTL), the
// first namespace of a backup lists the Apps once into an AppIndex, and later
// namespaces of the same backup look their label up there until the
// time-to-live runs out.
//
// AppIndex maps an associated-resources label to the first App in list order
// that carries it (the App a scan of the whole list would pick), keeping only
// what the namespace action needs of it.
//
// AppIndexCache keeps the index of one backup at a time: asking for another
// backup drops the kept one, and an expired index is dropped when it is next
// asked for, so memory follows the number of Apps, never the number of calls.
// Calls that ask for a backup's index while it is being built wait for that
// build and share its outcome, failure included, each only as long as its own
// call allows (its thread's platform::cancel::Canceller). A build that fails
// because its own call was cancelled is not shared: the next waiting call
// builds the index itself, and the others wait for that build. Failed builds
// are not kept. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/plugin/orvanta/shared.h"
#include "pkg/resources/app.h"
#include "platform/errors/errors.h"

namespace pkg::carvel {

// The environment variable that turns App list sharing on.
inline constexpr char kAppListTTLEnv[] = "ORVANTA_CARVEL_APP_LIST_TTL";

// The App list time-to-live set in the environment, as a Go duration ("60s",
// "2m"). Unset, empty or zero: 0, sharing off. A text that is not a duration,
// or a negative one, is an error: `invalid ORVANTA_CARVEL_APP_LIST_TTL: time:
// invalid duration "abc"`, `invalid ORVANTA_CARVEL_APP_LIST_TTL: negative
// duration "-1m"`.
platform::errors::Result<std::chrono::nanoseconds> AppListTTLFromEnv();

// What the namespace action needs of the App it finds.
struct AppRef {
  std::string Namespace;
  std::string Name;
  // metadata.ownerReferences[0]; empty when the App has none.
  std::string FirstOwnerKind;
  std::string FirstOwnerName;

  bool operator==(const AppRef&) const = default;
};

// The reference to a scanned App: how both ways of finding an App name it.
AppRef AppRefOf(const pkg::resources::AppScan& app);

class AppIndex {
 public:
  // Takes the Apps in list order. Only the first App with a given label is
  // kept; an App without status.deploy.kapp matches no label and is only
  // counted.
  void Add(const pkg::resources::AppScan& app);

  // The App a scan of the whole list would have found for the label, or null.
  const AppRef* Find(std::string_view label) const;

  // How many Apps the list held.
  size_t Apps() const { return apps_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, AppRef, Hash, std::equal_to<>> byLabel_;
  size_t apps_ = 0;
};

// Which backup a call belongs to: "uid/<metadata.uid>", or "name/<metadata.name>"
// when the Backup has no uid; nullopt when it has neither (such calls share
// nothing). Reads the Backup document as it came.
std::optional<std::string> BackupKey(const pkg::plugin::orvanta::Backup& backup);

class AppIndexCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  // Lists the Apps and builds an index of them.
  using Builder = std::function<platform::errors::Result<AppIndex>()>;
  using Shared = std::shared_ptr<const AppIndex>;

  // ttl > 0. An index is used while now < (when its list began) + ttl.
  explicit AppIndexCache(std::chrono::nanoseconds ttl, Now now = &Clock::now);

  Clock::time_point CurrentTime() const { return now_(); }

  // The kept index of backup `key` if it has not expired; else the outcome of
  // the build in progress for it; else builds one with `build` and keeps it.
  // A call that stops waiting because its own call was cancelled gets
  // "waiting for another call's App list: context canceled".
  platform::errors::Result<Shared> Get(const std::string& key, const Builder& build);

  // Like Get, but only an index whose list began at or after `since` will do:
  // for a label the index in hand does not hold, which may name an App
  // created since that list.
  platform::errors::Result<Shared> GetListedSince(const std::string& key, Clock::time_point since,
                                                  const Builder& build);

  // Builds that called a Builder so far; for tests and the curious.
  uint64_t Builds() const;
  // Calls that waited for another call's build so far.
  uint64_t Joins() const;

 private:
  struct Flight;
  platform::errors::Result<Shared> obtain(const std::string& key,
                                          std::optional<Clock::time_point> since,
                                          const Builder& build);
  void switchTo(const std::string& key);

  const std::chrono::nanoseconds ttl_;
  const Now now_;

  mutable std::mutex mu_;
  std::condition_variable done_;
  std::string key_;                 // the backup whose index is kept or being built
  Shared index_;                    // null: none kept
  Clock::time_point listedAt_;      // when index_'s list began
  std::shared_ptr<Flight> flight_;  // the newest build in progress for key_
  uint64_t builds_ = 0, joins_ = 0;
};

}  // namespace pkg::carvel
