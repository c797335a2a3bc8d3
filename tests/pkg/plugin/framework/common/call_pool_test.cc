#include "pkg/plugin/framework/common/call_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace pkg::plugin::framework::common {
namespace {

// Calls that block (an action waiting on the cluster) must not hold back the
// others: every task here waits until all of them have started, which only
// happens if each one got a thread of its own.
TEST(CallPoolTest, BlockedCallsNeverQueueBehindEachOther) {
  constexpr int kCalls = 24;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::vector<std::promise<bool>> done(kCalls);
  std::vector<std::future<bool>> results;
  for (auto& p : done) results.push_back(p.get_future());

  for (int i = 0; i < kCalls; ++i) {
    SubmitCall([&, i] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      bool all = cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == kCalls; });
      done[i].set_value(all);
    });
  }
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(r.get());
  }
}

// Workers are reused: a second wave of calls after the first has finished
// runs as well (idle workers pick the work up).
TEST(CallPoolTest, IdleWorkersTakeLaterCalls) {
  for (int wave = 0; wave < 3; ++wave) {
    std::vector<std::promise<std::thread::id>> ran(4);
    std::vector<std::future<std::thread::id>> ids;
    for (auto& p : ran) ids.push_back(p.get_future());
    for (auto& p : ran) SubmitCall([&p] { p.set_value(std::this_thread::get_id()); });
    for (auto& f : ids) {
      ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_NE(f.get(), std::this_thread::get_id());
    }
  }
}

// One call runs on the thread that received it; while it blocks, calls that
// other threads receive still run at once (on the pool). Each call here waits
// until all have started, so a call queued behind the blocked one would time
// out.
TEST(CallPoolTest, BlockedInlineCallDoesNotHoldBackOthers) {
  constexpr int kCalls = 8;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, finished = 0, inlineRuns = 0, sawAll = 0;
  std::vector<std::thread> receivers;
  for (int i = 0; i < kCalls; ++i) {
    receivers.emplace_back([&] {
      const auto receiver = std::this_thread::get_id();
      RunCall([&, receiver] {
        std::unique_lock lock(mu);
        if (std::this_thread::get_id() == receiver) ++inlineRuns;
        ++started;
        cv.notify_all();
        if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == kCalls; }))
          ++sawAll;
        ++finished;
        cv.notify_all();
      });
    });
  }
  for (auto& t : receivers) t.join();
  // RunCall returns before a pooled call ends: wait for the last of them.
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished == kCalls; }));
  EXPECT_EQ(sawAll, kCalls);
  EXPECT_GE(inlineRuns, 1);
  EXPECT_LT(inlineRuns, kCalls);
}

}  // namespace
}  // namespace pkg::plugin::framework::common
