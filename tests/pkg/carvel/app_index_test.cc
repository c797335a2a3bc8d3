// The App index the namespaces of one backup share, and its cache: what an
// index holds, which backup a call belongs to, reuse within the time-to-live,
// expiry, one index per backup, one build for concurrent first calls, and
// waiting calls bounded by their own call.
#include "pkg/carvel/app_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/cancel/canceller.h"
#include "platform/json/json.h"

namespace pkg::carvel {
namespace {

using namespace std::chrono_literals;
namespace errors = platform::errors;

boost::json::object parseObject(std::string_view text) {
  auto v = platform::json::Parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : boost::json::object{};
}

// An App whose deployed resources carry `label` (no status.deploy.kapp when
// label is null).
boost::json::object app(const std::string& ns, const std::string& name, const char* label,
                        std::string_view owners = "[]") {
  auto a = parseObject(R"({"apiVersion":"kappctrl.k14s.io/v1alpha1","kind":"App"})");
  a["metadata"] = {
      {"namespace", ns}, {"name", name}, {"ownerReferences", boost::json::parse(owners)}};
  if (label) {
    a["status"] = {{"deploy", {{"kapp", {{"associatedResources", {{"label", label}}}}}}}};
  }
  return a;
}

AppIndex indexOf(const std::vector<boost::json::object>& apps) {
  AppIndex index;
  for (const auto& a : apps) {
    auto scan = pkg::resources::ScanApp(a);
    EXPECT_TRUE(scan.has_value());
    if (scan) index.Add(*scan);
  }
  return index;
}

TEST(AppListTTLTest, ReadsTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    std::chrono::nanoseconds want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {nullptr, 0ns, ""},
      {"", 0ns, ""},
      {"0", 0ns, ""},
      {"0s", 0ns, ""},
      {"60s", 60s, ""},
      {"2m", 2min, ""},
      {"1h30m", 90min, ""},
      {"200ms", 200ms, ""},
      {"abc", 0ns, R"(invalid ORVANTA_CARVEL_APP_LIST_TTL: time: invalid duration "abc")"},
      {"60", 0ns, R"(invalid ORVANTA_CARVEL_APP_LIST_TTL: time: missing unit in duration "60")"},
      {"1d", 0ns,
       R"(invalid ORVANTA_CARVEL_APP_LIST_TTL: time: unknown unit "d" in duration "1d")"},
      {"-1m", 0ns, R"(invalid ORVANTA_CARVEL_APP_LIST_TTL: negative duration "-1m")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv(kAppListTTLEnv, c.value, 1);
    } else {
      ::unsetenv(kAppListTTLEnv);
    }
    auto ttl = AppListTTLFromEnv();
    if (c.error.empty()) {
      ASSERT_TRUE(ttl.has_value()) << ttl.error().Text();
      EXPECT_EQ(*ttl, c.want);
    } else {
      ASSERT_FALSE(ttl.has_value());
      EXPECT_EQ(ttl.error().Text(), c.error);
    }
  }
  ::unsetenv(kAppListTTLEnv);
}

TEST(AppIndexTest, KeepsTheFirstAppOfEachLabelInListOrder) {
  const std::string pkgiOwner =
      R"([{"apiVersion":"packaging.carvel.dev/v1alpha1","kind":"PackageInstall","name":"p","uid":"x"},)"
      R"({"kind":"Deployment","name":"d"}])";
  auto index = indexOf({
      app("a", "no-kapp", nullptr),
      app("b", "first", "kapp.k14s.io/app=42", pkgiOwner),
      app("c", "second", "kapp.k14s.io/app=42"),
      app("d", "other", "kapp.k14s.io/app=7", "[null]"),
      app("e", "empty", "kapp.k14s.io/app="),
  });
  EXPECT_EQ(index.Apps(), 5u) << "every listed App is counted";
  struct Case {
    std::string label;
    std::optional<AppRef> want;
  };
  const std::vector<Case> cases = {
      {"kapp.k14s.io/app=42", AppRef{"b", "first", "PackageInstall", "p"}},
      {"kapp.k14s.io/app=7", AppRef{"d", "other", "", ""}},
      {"kapp.k14s.io/app=", AppRef{"e", "empty", "", ""}},
      {"", std::nullopt},  // the App without deploy.kapp matches nothing
      {"kapp.k14s.io/app=4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const AppRef* got = index.Find(c.label);
    ASSERT_EQ(got != nullptr, c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(BackupKeyTest, UIDThenName) {
  struct Case {
    std::string backup;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"metadata":{"name":"b","uid":"u-1"}})", "uid/u-1"},
      {R"({"metadata":{"name":"b"}})", "name/b"},
      {R"({"metadata":{"name":"b","uid":""}})", "name/b"},
      {R"({"metadata":{"name":"b","uid":null}})", "name/b"},
      // Go's decoder matches keys whatever their case; the last one wins.
      {R"({"Metadata":{"UID":"u-1","Uid":"u-2"}})", "uid/u-2"},
      {R"({"metadata":{}})", std::nullopt},
      {R"({"spec":{}})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backup);
    pkg::plugin::orvanta::Backup b;
    b.raw = boost::json::parse(c.backup);
    EXPECT_EQ(BackupKey(b), c.want);
  }
}

// A clock the test moves by hand.
struct FakeClock {
  AppIndexCache::Clock::time_point t{std::chrono::hours(1)};
  AppIndexCache::Now Now() {
    return [this] { return t; };
  }
};

// A builder that counts its calls and gives an index of one App labelled
// "kapp.k14s.io/app=<n>" for its n-th call.
struct CountingBuilder {
  std::atomic<int> calls{0};
  AppIndexCache::Builder Fn() {
    return [this]() -> errors::Result<AppIndex> {
      int n = ++calls;
      std::string label = "kapp.k14s.io/app=" + std::to_string(n);
      return indexOf({app("ns", "app-" + std::to_string(n), label.c_str())});
    };
  }
};

TEST(AppIndexCacheTest, ReusesAnIndexUntilItExpires) {
  FakeClock clock;
  AppIndexCache cache(60s, clock.Now());
  CountingBuilder build;
  auto first = cache.Get("uid/a", build.Fn());
  ASSERT_TRUE(first.has_value());
  ASSERT_NE((*first)->Find("kapp.k14s.io/app=1"), nullptr);

  clock.t += 60s - 1ns;
  auto again = cache.Get("uid/a", build.Fn());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first) << "the same index within the time-to-live";
  EXPECT_EQ(build.calls, 1);

  clock.t += 1ns;
  auto expired = cache.Get("uid/a", build.Fn());
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(build.calls, 2) << "listed again once the time-to-live has run out";
  EXPECT_NE((*expired)->Find("kapp.k14s.io/app=2"), nullptr);
  EXPECT_EQ(cache.Builds(), 2u);
}

TEST(AppIndexCacheTest, EachBackupHasItsOwnIndexAndOnlyTheLatestIsKept) {
  FakeClock clock;
  AppIndexCache cache(10min, clock.Now());
  CountingBuilder build;
  auto a = cache.Get("uid/a", build.Fn());
  auto b = cache.Get("uid/b", build.Fn());
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(build.calls, 2) << "another backup lists for itself";
  // Asking for b dropped a's index: a lists again.
  auto a2 = cache.Get("uid/a", build.Fn());
  ASSERT_TRUE(a2.has_value());
  EXPECT_EQ(build.calls, 3);
  EXPECT_NE(*a2, *a);
  EXPECT_EQ(a->use_count(), 1) << "the cache no longer holds a's first index";
}

TEST(AppIndexCacheTest, ListedSinceWantsAListThatBeganThen) {
  FakeClock clock;
  AppIndexCache cache(10min, clock.Now());
  CountingBuilder build;
  ASSERT_TRUE(cache.Get("uid/a", build.Fn()).has_value());  // listed at t0
  const auto t0 = clock.t;
  clock.t += 1s;
  const auto callStart = clock.t;

  // Listed before the call began: list again, and keep the newer index.
  auto fresh = cache.GetListedSince("uid/a", callStart, build.Fn());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(build.calls, 2);
  auto kept = cache.Get("uid/a", build.Fn());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, *fresh);

  // A list that began at or after the call's start will do as it is.
  auto same = cache.GetListedSince("uid/a", callStart, build.Fn());
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, *fresh);
  EXPECT_EQ(build.calls, 2);

  // An older call start is satisfied too; the first index is gone for good.
  ASSERT_TRUE(cache.GetListedSince("uid/a", t0, build.Fn()).has_value());
  EXPECT_EQ(build.calls, 2);
}

TEST(AppIndexCacheTest, FailuresAreNotKept) {
  FakeClock clock;
  AppIndexCache cache(10min, clock.Now());
  int calls = 0;
  auto failing = [&]() -> errors::Result<AppIndex> {
    ++calls;
    return errors::Fail(errors::New("Internal error occurred: injected failure"));
  };
  auto got = cache.Get("uid/a", failing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "Internal error occurred: injected failure");
  CountingBuilder build;
  EXPECT_TRUE(cache.Get("uid/a", build.Fn()).has_value());
  EXPECT_EQ(build.calls, 1) << "the failed build left nothing behind";
}

// Waits (bounded) until the cache has counted n calls waiting for a build.
bool waitJoins(const AppIndexCache& cache, uint64_t n) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (cache.Joins() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Waits (bounded) until the cache has counted n builds begun.
bool waitBuilds(const AppIndexCache& cache, uint64_t n) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (cache.Builds() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(AppIndexCacheTest, ConcurrentFirstCallsShareOneBuild) {
  constexpr int kCalls = 8;
  struct Case {
    std::string name;
    bool fails;
  };
  for (const auto& c : std::vector<Case>{{"build succeeds", false}, {"build fails", true}}) {
    SCOPED_TRACE(c.name);
    AppIndexCache cache(10min);
    std::atomic<int> calls{0};
    std::atomic<bool> othersWaited{true};
    // The one build holds on until every other call is waiting for it.
    auto build = [&]() -> errors::Result<AppIndex> {
      ++calls;
      if (!waitJoins(cache, kCalls - 1)) othersWaited = false;
      if (c.fails) return errors::Fail(errors::New("connection refused"));
      return indexOf({app("ns", "a", "kapp.k14s.io/app=1")});
    };
    std::vector<errors::Result<AppIndexCache::Shared>> results(kCalls,
                                                               errors::Fail(errors::New("unset")));
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back([&, i] { results[i] = cache.Get("uid/a", build); });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(othersWaited) << "the other calls did not wait for the build";
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(cache.Builds(), 1u);
    for (const auto& r : results) {
      ASSERT_EQ(r.has_value(), !c.fails);
      if (r) {
        EXPECT_EQ(*r, *results[0]) << "one index for all";
      } else {
        EXPECT_EQ(r.error().Text(), "connection refused");
      }
    }
  }
}

TEST(AppIndexCacheTest, ABuildThatThrowsStillReleasesItsWaiters) {
  AppIndexCache cache(10min);
  std::atomic<bool> waited{false};
  auto throwing = [&]() -> errors::Result<AppIndex> {
    waited = waitJoins(cache, 1);
    throw std::runtime_error("boom");
  };
  errors::Result<AppIndexCache::Shared> waiter = errors::Fail(errors::New("unset"));
  std::thread leader([&] { EXPECT_THROW((void)cache.Get("uid/a", throwing), std::runtime_error); });
  // Whichever call comes second waits; make sure it is this one.
  ASSERT_TRUE(waitBuilds(cache, 1));
  waiter = cache.Get("uid/a", throwing);
  leader.join();
  EXPECT_TRUE(waited);
  ASSERT_FALSE(waiter.has_value());
  EXPECT_EQ(waiter.error().Text(), "listing Apps ended without a result");
}

namespace cancel = platform::cancel;

// A canceller that fires once `d` has passed, as a host call's deadline does.
std::shared_ptr<cancel::Canceller> deadlineIn(std::chrono::milliseconds d) {
  auto c = std::make_shared<cancel::Canceller>();
  const auto at = std::chrono::steady_clock::now() + d;
  c->SetPoll([at] { return std::chrono::steady_clock::now() >= at; });
  return c;
}

// The call that reads the list is cancelled (the host gave up on it): its
// failure is its own. The calls waiting for its list do not fail with its
// cancel: one of them reads the list, and all of them get that index.
TEST(AppIndexCacheTest, WhenTheReadersCallIsCancelledAWaiterReadsTheList) {
  constexpr int kWaiters = 3;
  AppIndexCache cache(10min);
  auto readerCall = std::make_shared<cancel::Canceller>();
  std::atomic<int> calls{0};
  auto build = [&]() -> errors::Result<AppIndex> {
    if (++calls == 1) {
      // The reader's list stalls until its call is cancelled, and fails as
      // the cluster client's reads then fail.
      if (!cancel::SleepFor(1h)) return errors::Fail(errors::New("context canceled"));
    }
    return indexOf({app("ns", "a", "kapp.k14s.io/app=1")});
  };
  errors::Result<AppIndexCache::Shared> reader = errors::Fail(errors::New("unset"));
  std::thread readerThread([&] {
    cancel::Canceller::Scope scope(readerCall);
    reader = cache.Get("uid/a", build);
  });
  ASSERT_TRUE(waitBuilds(cache, 1));
  std::vector<errors::Result<AppIndexCache::Shared>> waiters(kWaiters,
                                                             errors::Fail(errors::New("unset")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] { waiters[i] = cache.Get("uid/a", build); });
  }
  ASSERT_TRUE(waitJoins(cache, kWaiters));
  readerCall->Cancel();
  readerThread.join();
  for (auto& t : threads) t.join();

  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().Text(), "context canceled");
  for (const auto& w : waiters) {
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    EXPECT_NE((*w)->Find("kapp.k14s.io/app=1"), nullptr);
    EXPECT_EQ(*w, *waiters[0]) << "one new list for all waiters";
  }
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cache.Builds(), 2u);
}

// A waiting call waits no longer than its own call allows, and the build
// goes on for the others; the reader's outcome is kept as usual.
TEST(AppIndexCacheTest, AWaiterStopsAtItsOwnDeadline) {
  AppIndexCache cache(10min);
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  auto build = [&]() -> errors::Result<AppIndex> {
    ++calls;
    while (!release) std::this_thread::yield();
    return indexOf({app("ns", "a", "kapp.k14s.io/app=1")});
  };
  errors::Result<AppIndexCache::Shared> reader = errors::Fail(errors::New("unset"));
  std::thread readerThread([&] { reader = cache.Get("uid/a", build); });
  ASSERT_TRUE(waitBuilds(cache, 1));

  errors::Result<AppIndexCache::Shared> waiter = errors::Fail(errors::New("unset"));
  {
    cancel::Canceller::Scope scope(deadlineIn(200ms));
    waiter = cache.Get("uid/a", build);
  }
  ASSERT_FALSE(waiter.has_value());
  EXPECT_EQ(waiter.error().Text(), "waiting for another call's App list: context canceled");

  release = true;
  readerThread.join();
  ASSERT_TRUE(reader.has_value()) << reader.error().Text();
  auto later = cache.Get("uid/a", build);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, *reader) << "the reader's index was kept";
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace pkg::carvel
