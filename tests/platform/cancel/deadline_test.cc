// The one deadline type: none waits for ever, the sooner of two wins, and a
// bound too long to represent means none rather than a time in the past.
#include "platform/cancel/deadline.h"

#include <gtest/gtest.h>

namespace platform::cancel {
namespace {

using Clock = Deadline::Clock;
using std::chrono::hours;
using std::chrono::seconds;

TEST(DeadlineTest, NoneNeverPasses) {
  Deadline none;
  EXPECT_FALSE(none.IsSet());
  EXPECT_FALSE(none.Passed());
  EXPECT_EQ(none.Left(), std::nullopt);
  EXPECT_EQ(none.Within(std::nullopt), none);
  EXPECT_FALSE(Deadline::In(Clock::duration::max()).IsSet()) << "an overflow is no deadline";
}

TEST(DeadlineTest, TheSoonerWins) {
  auto now = Clock::now();
  Deadline near = Deadline::At(now + seconds(1));
  Deadline far = Deadline::At(now + hours(1));
  EXPECT_EQ(near.Sooner(far), near);
  EXPECT_EQ(far.Sooner(near), near);
  EXPECT_EQ(Deadline().Sooner(far), far);
  EXPECT_EQ(far.Sooner(Deadline()), far);
  EXPECT_EQ(far.Within(std::nullopt), far);
  Deadline bounded = far.Within(seconds(5));
  ASSERT_TRUE(bounded.IsSet());
  EXPECT_LT(bounded.When(), far.When());
  EXPECT_EQ(near.Within(hours(2)), near);
}

TEST(DeadlineTest, PastDeadlinesHaveNothingLeft) {
  Deadline past = Deadline::At(Clock::now() - seconds(1));
  EXPECT_TRUE(past.Passed());
  EXPECT_EQ(past.Left(), Clock::duration::zero());
  Deadline future = Deadline::In(hours(1));
  EXPECT_FALSE(future.Passed());
  ASSERT_TRUE(future.Left().has_value());
  EXPECT_GT(*future.Left(), hours(1) - seconds(10));
}

}  // namespace
}  // namespace platform::cancel
