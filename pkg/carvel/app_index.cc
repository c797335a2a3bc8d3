#include "pkg/carvel/app_index.h"

#include <algorithm>
#include <cstdlib>

#include "pkg/resources/duration.h"
#include "platform/cancel/canceller.h"

namespace pkg::carvel {

namespace errors = platform::errors;

namespace {

// The host decodes its Backup with Go's encoding/json, which matches keys
// without regard to ASCII case and lets the last matching key win.
const boost::json::value* lastFoldedKey(const boost::json::object& o, std::string_view field) {
  const boost::json::value* found = nullptr;
  for (const auto& kv : o) {
    std::string_view key = kv.key();
    bool same = std::ranges::equal(key, field, [](char a, char b) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
      return lower(a) == lower(b);
    });
    if (same) found = &kv.value();
  }
  return found;
}

std::string_view stringOf(const boost::json::value* v) {
  if (!v || !v->is_string()) return {};
  return std::string_view(v->get_string().data(), v->get_string().size());
}

}  // namespace

errors::Result<std::chrono::nanoseconds> AppListTTLFromEnv() {
  const char* value = std::getenv(kAppListTTLEnv);
  if (value == nullptr || *value == '\0') return std::chrono::nanoseconds(0);
  auto d = pkg::resources::Duration::Parse(value);
  if (!d) return errors::Fail(errors::Wrapf(d.error(), "invalid %s", kAppListTTLEnv));
  if (d->nanos < 0) {
    return errors::Fail(errors::New("invalid %s: negative duration %q", kAppListTTLEnv, value));
  }
  return std::chrono::nanoseconds(d->nanos);
}

AppRef AppRefOf(const pkg::resources::AppScan& app) {
  return AppRef{std::string(app.Namespace), std::string(app.Name), std::string(app.FirstOwnerKind),
                std::string(app.FirstOwnerName)};
}

void AppIndex::Add(const pkg::resources::AppScan& app) {
  ++apps_;
  if (!app.HasDeployKapp || byLabel_.contains(app.AssociatedLabel)) return;
  byLabel_.emplace(std::string(app.AssociatedLabel), AppRefOf(app));
}

const AppRef* AppIndex::Find(std::string_view label) const {
  auto it = byLabel_.find(label);
  return it == byLabel_.end() ? nullptr : &it->second;
}

std::optional<std::string> BackupKey(const pkg::plugin::orvanta::Backup& backup) {
  const auto* doc = backup.raw.if_object();
  if (!doc) return std::nullopt;
  const auto* metaValue = lastFoldedKey(*doc, "metadata");
  const auto* meta = metaValue ? metaValue->if_object() : nullptr;
  if (!meta) return std::nullopt;
  if (auto uid = stringOf(lastFoldedKey(*meta, "uid")); !uid.empty()) {
    return "uid/" + std::string(uid);
  }
  if (auto name = stringOf(lastFoldedKey(*meta, "name")); !name.empty()) {
    return "name/" + std::string(name);
  }
  return std::nullopt;
}

// One build of an index, shared by the calls that wait for it.
struct AppIndexCache::Flight {
  Clock::time_point startedAt;
  bool finished = false;
  // Its call was cancelled: the outcome is that call's alone, and a waiting
  // call builds again.
  bool handedOver = false;
  std::optional<errors::Result<Shared>> result;
};

AppIndexCache::AppIndexCache(std::chrono::nanoseconds ttl, Now now)
    : ttl_(ttl), now_(std::move(now)) {}

errors::Result<AppIndexCache::Shared> AppIndexCache::Get(const std::string& key,
                                                         const Builder& build) {
  return obtain(key, std::nullopt, build);
}

errors::Result<AppIndexCache::Shared> AppIndexCache::GetListedSince(const std::string& key,
                                                                    Clock::time_point since,
                                                                    const Builder& build) {
  return obtain(key, since, build);
}

uint64_t AppIndexCache::Builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

uint64_t AppIndexCache::Joins() const {
  std::lock_guard lock(mu_);
  return joins_;
}

void AppIndexCache::switchTo(const std::string& key) {
  key_ = key;
  index_.reset();
  // A build in progress for the previous backup still ends for the calls
  // that wait for it; it is just not kept.
  flight_.reset();
}

errors::Result<AppIndexCache::Shared> AppIndexCache::obtain(const std::string& key,
                                                            std::optional<Clock::time_point> since,
                                                            const Builder& build) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (key != key_) switchTo(key);
    const Clock::time_point now = now_();
    // Compared as a difference: listedAt_ + ttl_ can overflow for a long ttl.
    if (index_ && !(now - listedAt_ < ttl_)) index_.reset();
    if (index_ && (!since || listedAt_ >= *since)) return index_;
    if (!flight_ || (since && flight_->startedAt < *since)) break;
    std::shared_ptr<Flight> f = flight_;
    ++joins_;
    auto end = platform::cancel::WaitUntil(lock, done_, {}, [&] { return f->finished; });
    if (end != platform::cancel::WaitEnd::Ready) {
      return errors::Fail(errors::New("waiting for another call's App list: context canceled"));
    }
    if (!f->handedOver) return *f->result;
    // Its reader's call was cancelled: look again, and build if nobody has
    // begun to.
  }

  auto f = std::make_shared<Flight>();
  f->startedAt = now_();
  flight_ = f;
  ++builds_;
  lock.unlock();

  // Whatever way this call leaves, the calls waiting for the build must be
  // woken, or they would wait for ever.
  struct Complete {
    AppIndexCache& cache;
    const std::shared_ptr<Flight>& f;
    const std::string& key;
    bool done = false;
    void operator()(errors::Result<Shared> result, bool handOver) {
      done = true;
      std::lock_guard lock(cache.mu_);
      f->finished = true;
      f->handedOver = handOver;
      if (!handOver) f->result = result;
      if (cache.flight_ == f) cache.flight_.reset();
      if (result && cache.key_ == key && (!cache.index_ || f->startedAt >= cache.listedAt_)) {
        cache.index_ = *result;
        cache.listedAt_ = f->startedAt;
      }
      cache.done_.notify_all();
    }
    ~Complete() {
      if (!done) (*this)(errors::Fail(errors::New("listing Apps ended without a result")), false);
    }
  } complete{*this, f, key};

  auto built = build();
  errors::Result<Shared> result =
      built ? errors::Result<Shared>(std::make_shared<const AppIndex>(std::move(*built)))
            : errors::Result<Shared>(errors::Fail(built.error()));
  // A list that failed because this call was cancelled says nothing about
  // the cluster: the calls waiting for it read it themselves.
  std::shared_ptr<platform::cancel::Canceller> c = platform::cancel::Canceller::Current();
  complete(result, !result && c && c->Cancelled());
  return result;
}

}  // namespace pkg::carvel
