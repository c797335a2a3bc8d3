/*
 * Checks which names pass a filter built from include and exclude glob lists. Each FilterCase row
 * supplies both lists together with names that must pass and names that must not, and one
 * parameterised test runs ShouldInclude over them. Two plain tests then exercise globStringSet on
 * its own and the chained setter calls.
 */
#include "pkg/util/collections/includes_excludes.h"

#include <gtest/gtest.h>

#include <vector>

namespace pkg::util::collections {
namespace {

// One row of the table. The label becomes the test's name suffix, so it must be unique and hold
// only letters, digits and underscores, as GoogleTest requires.
struct FilterCase {
  std::string_view label;
  std::vector<std::string> includes;
  std::vector<std::string> excludes;
  std::vector<std::string> included;
  std::vector<std::string> excluded;
};

class ShouldIncludeTest : public testing::TestWithParam<FilterCase> {};

TEST_P(ShouldIncludeTest, Decides) {
  const auto& tc = GetParam();
  IncludesExcludes ie = NewIncludesExcludes();
  // An empty includes list means no restriction, so a row with both lists empty admits even the
  // empty name.
  ie.Includes(tc.includes).Excludes(tc.excludes);
  for (const auto& name : tc.included) EXPECT_TRUE(ie.ShouldInclude(name)) << name;
  for (const auto& name : tc.excluded) EXPECT_FALSE(ie.ShouldInclude(name)) << name;
}

// Exclusion is the stronger side. In the last row "prod-9" matches the include pattern but is
// excluded, while "dev-x" fails because x is outside [0-9]. The pattern "b?" wants exactly one
// character after the b, so "bx" passes and "b" does not.
INSTANTIATE_TEST_SUITE_P(
    Filters, ShouldIncludeTest,
    testing::Values(
        FilterCase{"EmptyIncludesEverything", {}, {}, {"team-a", "kube-system", ""}, {}},
        FilterCase{"EmptyIncludesAllButExcluded", {}, {"kube-*"}, {"team-a"}, {"kube-system"}},
        FilterCase{"StarIncludesAll", {"*", "x"}, {}, {"team-a", "anything"}, {}},
        // "*" itself short-cuts even when a broken pattern sorts before it.
        FilterCase{"StarWinsOverBrokenPattern", {"*", "!["}, {}, {"team-a"}, {}},
        FilterCase{"PatternsLetThrough", {"team-*", "b?"}, {}, {"team-a", "bx"}, {"b", "other"}},
        FilterCase{"ExclusionWins", {"team-*"}, {"team-b"}, {"team-a"}, {"team-b"}},
        FilterCase{"ExcludeAllWinsOverIncludeAll", {"*"}, {"*"}, {}, {"team-a"}},
        // "[" sorts before "kube-*", does not compile, and ends the search.
        FilterCase{"BrokenExcludeHidesLaterOnes", {}, {"[", "kube-*"}, {"kube-system"}, {}},
        FilterCase{"BrokenIncludeHidesLaterOnes", {"[", "team-*"}, {}, {}, {"team-a"}},
        // Byte order: "Z*" (0x5A) before "a[" (0x61); "kube-*" before a
        // pattern that starts with a non-ASCII byte.
        FilterCase{"PatternsTriedInByteOrder", {}, {"a[", "Z*"}, {"abc"}, {"Zed"}},
        FilterCase{"NonASCIISortsLast", {}, {"\xC3\xA9[", "kube-*"}, {"team-a"}, {"kube-system"}},
        FilterCase{"BracesAndClasses",
                   {"{dev,prod}-[0-9]"},
                   {"prod-9"},
                   {"dev-1", "prod-2"},
                   {"prod-9", "dev-x", "test-1"}}),
    [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.label); });

TEST(GlobStringSetTest, KeepsOneCopyOfEachPattern) {
  globStringSet s;
  s.Insert("a*");
  s.Insert("a*");
  s.Insert("b");
  EXPECT_EQ(s.Len(), 2u);
  EXPECT_TRUE(s.Has("a*"));
  EXPECT_TRUE(s.match("abc"));
  EXPECT_FALSE(s.match("c"));
  // Unlike ShouldInclude, which admits everything when no includes were given, an empty set
  // matches nothing, not even the empty name.
  EXPECT_FALSE(globStringSet{}.match(""));
}

TEST(IncludesExcludesTest, ListFormsAndChaining) {
  auto ie = NewIncludesExcludes();
  // A second Includes call adds to the first and does not replace it, which is why both "team-a"
  // and "ops" pass below.
  ie.Includes({"team-*"}).Excludes({"team-secret"}).Includes({"ops"});
  EXPECT_TRUE(ie.ShouldInclude("team-a"));
  EXPECT_TRUE(ie.ShouldInclude("ops"));
  EXPECT_FALSE(ie.ShouldInclude("team-secret"));
  EXPECT_FALSE(ie.ShouldInclude("dev"));
}

}  // namespace
}  // namespace pkg::util::collections
