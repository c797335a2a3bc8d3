/*
 * Checks Quote and Sprintf against Go's formatting rules, including escapes and the markers left
 * by mismatched arguments.
 */
#include "platform/fmt/fmt.h"

#include <gtest/gtest.h>

#include "platform/errors/errors.h"

namespace platform::fmt {
namespace {

TEST(FmtTest, GoQuote) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff"
       "a",
       "\"\\xffa\""},
      {"é日本😀", "\"é日本😀\""},
      {"\u00ad\u2028", "\"\\u00ad\\u2028\""},
      {"ns/snap-1", "\"ns/snap-1\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(FmtTest, Verbs) {
  EXPECT_EQ(Sprintf("%s=%d %v %q %%", "a", 42, true, "q"), "a=42 true \"q\" %");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  // Too few or too many arguments leave a marker in the result and raise no error.
  EXPECT_EQ(Sprintf("%s %s", "one"), "one %!s(MISSING)");
  EXPECT_EQ(Sprintf("x", 1), "x%!(EXTRA 1)");
  EXPECT_EQ(Sprintf("%w", platform::errors::Errorf("boom")), "boom");
  EXPECT_EQ(Sprintf("%v", 1.5), "1.5");
  EXPECT_EQ(Sprintf("%v", 1e21), "1e+21");
  EXPECT_EQ(Sprintf("%T", std::string()).find("basic_string") != std::string::npos, true);
}

}  // namespace
}  // namespace platform::fmt
