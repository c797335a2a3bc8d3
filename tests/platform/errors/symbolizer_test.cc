// Frames as Resolve names them: the function the code was compiled into,
// and the line of the call in it, also when the call sits in code inlined
// there; and the same answers from many threads at once.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::errors {
namespace {

int hereLine = 0;
int outerLine = 0;

[[gnu::always_inline]] inline Frame Here() {
  hereLine = __LINE__ + 1;
  return Capture(0).at(0);
}

[[gnu::noinline]] Frame OuterOfInlinedCapture() {
  outerLine = __LINE__ + 1;
  Frame f = Here();
  asm volatile("" ::: "memory");
  return f;
}

TEST(SymbolizerTest, InlinedCallIsReportedAtItsCallSite) {
  Frame f = OuterOfInlinedCapture();
  auto loc = Resolve(f);
  EXPECT_NE(loc.function.find("OuterOfInlinedCapture"), std::string::npos) << loc.function;
  EXPECT_EQ(loc.file, "tests/platform/errors/symbolizer_test.cc");
  EXPECT_EQ(loc.line, outerLine) << "the inlined function's own line is " << hereLine;
}

[[gnu::noinline]] Frame FromA() {
  Frame f = Capture(0).at(0);
  asm volatile("" ::: "memory");
  return f;
}
[[gnu::noinline]] Frame FromB() {
  Frame f = Capture(0).at(0);
  asm volatile("" ::: "memory");
  return f;
}
[[gnu::noinline]] Frame FromC() {
  Frame f = Capture(0).at(0);
  asm volatile("" ::: "memory");
  return f;
}

TEST(SymbolizerTest, ThreadsResolvingTogetherGetTheSameAnswers) {
  struct Case {
    Frame frame;
    std::string function;
  };
  const std::vector<Case> cases = {
      {FromA(), "FromA"},
      {FromB(), "FromB"},
      {FromC(), "FromC"},
  };
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<std::vector<FrameLocation>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      got[t].resize(cases.size());
      start.arrive_and_wait();
      // Half the threads go through the frames backwards, so first
      // resolutions of different frames overlap.
      for (size_t i = 0; i < cases.size(); ++i) {
        size_t k = t % 2 ? cases.size() - 1 - i : i;
        got[t][k] = Resolve(cases[k].frame);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].function);
    const auto& first = got[0][k];
    EXPECT_NE(first.function.find(cases[k].function), std::string::npos) << first.function;
    EXPECT_EQ(first.file, "tests/platform/errors/symbolizer_test.cc");
    EXPECT_GT(first.line, 0);
    for (int t = 1; t < kThreads; ++t) {
      EXPECT_EQ(got[t][k].function, first.function);
      EXPECT_EQ(got[t][k].file, first.file);
      EXPECT_EQ(got[t][k].line, first.line);
    }
  }
}

}  // namespace
}  // namespace platform::errors
