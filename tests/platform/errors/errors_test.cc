/*
 * Checks error values from making to inspection: the text each operation builds, whether it
 * records a stack or a cause, and which function the first frame resolves to. Small non-inlined
 * helpers create errors at known depths, so the tests can look for their names in the resolved
 * frames. The rest covers the stack limit and the search for a node type along the cause chain.
 */
#include "platform/errors/errors.h"

#include <gtest/gtest.h>

namespace platform::errors {
namespace {

// Inlining would merge these helpers into their callers, and the frames would then resolve to
// other function names.
[[gnu::noinline]] Error MakeInner() { return New("inner %s", "failure"); }
[[gnu::noinline]] Error WrapInner() { return Wrap(MakeInner(), "outer"); }

// Makes an error below n + 1 nested calls: Deep(60) gives 61 frames of its own, well over the
// limit of 32.
[[gnu::noinline]] Error Deep(int n) {
  if (n == 0) return New("deep");
  Error e = Deep(n - 1);
  asm volatile("" ::: "memory");  // keep the recursion a real call chain
  return e;
}

TEST(ErrorsTest, TextsOfEachOperation) {
  struct Case {
    Error err;
    std::string text;
    bool stack;
    bool cause;
  };
  // Has no stack, so a stack found in the wrapping rows comes from the wrapper. WithStack adds a
  // node with a cause but leaves the text as it was.
  Error base = Errorf("base %d", 7);
  std::vector<Case> cases = {
      {New("made %q", "x"), "made \"x\"", true, false},
      {base, "base 7", false, false},
      {Wrap(base, "ctx"), "ctx: base 7", true, true},
      {Wrapf(base, "ctx %s", "a"), "ctx a: base 7", true, true},
      {WithStack(base), "base 7", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text);
    EXPECT_EQ(c.err.HasStack(), c.stack) << c.text;
    EXPECT_EQ(c.err.Cause() != nullptr, c.cause) << c.text;
  }
}

TEST(ErrorsTest, FirstFrameIsTheFunctionThatMadeOrWrapped) {
  Error inner = MakeInner();
  // Stops the test here, since indexing an empty trace below would be undefined.
  ASSERT_FALSE(inner.StackTrace().empty());
  EXPECT_NE(Resolve(inner.StackTrace()[0]).function.find("MakeInner"), std::string::npos);

  Error outer = WrapInner();
  EXPECT_EQ(outer.Text(), "outer: inner failure");
  EXPECT_NE(Resolve(outer.StackTrace()[0]).function.find("WrapInner"), std::string::npos);
  // The cause keeps its own stack.
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_NE(Resolve(outer.Cause()->StackTrace()[0]).function.find("MakeInner"), std::string::npos);
  auto loc = Resolve(outer.StackTrace()[0]);
  EXPECT_NE(loc.file.find("tests/platform/errors/errors_test.cc"), std::string::npos) << loc.file;
  // In "tests/platform/..." the first slash is at index 5, the length of "tests"; an absolute path
  // would give 0.
  EXPECT_EQ(loc.file.find('/'), std::string("tests").size()) << "path must be repository-relative";
  EXPECT_GT(loc.line, 0);
}

TEST(ErrorsTest, StackIsCappedAt32Frames) {
  Error e = Deep(60);
  EXPECT_EQ(e.StackTrace().size(), 32u);
  Error shallow = MakeInner();
  // Shows that 32 is an upper limit and not a fixed size.
  EXPECT_LT(shallow.StackTrace().size(), 32u);
}

struct CodeNode : ErrorNode {
  std::string Text() const override { return "coded"; }
};

TEST(ErrorsTest, AsFindsANodeAlongTheChain) {
  Error coded(std::make_shared<CodeNode>());
  // Two wrappers lie above the CodeNode, so As has to follow two causes to reach it.
  Error wrapped = Wrap(Wrap(coded, "a"), "b");
  EXPECT_EQ(wrapped.Text(), "b: a: coded");
  EXPECT_NE(wrapped.As<CodeNode>(), nullptr);
  EXPECT_EQ(Errorf("plain").As<CodeNode>(), nullptr);
}

TEST(ErrorsTest, UnresolvableFrameIsUnknown) {
  auto loc = Resolve(Frame{nullptr});
  EXPECT_EQ(loc.function, "unknown");
  EXPECT_EQ(loc.file, "unknown");
  EXPECT_EQ(loc.line, 0);
}

}  // namespace
}  // namespace platform::errors
