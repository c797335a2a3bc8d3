/*
 * Checks the glob compiler and matcher through two tables of cases, one for patterns that compile
 * and one for patterns that don't. Each row becomes a test of its own that compiles its pattern
 * afresh, so rows share no state and can run in any order. A row of the first table then matches
 * one name and compares the yes or no; a row of the second compares the error's text.
 */
#include "platform/glob/glob.h"

#include <gtest/gtest.h>

namespace platform::glob {
namespace {

struct MatchCase {
  // Both fields are views, so a row owns no text. The string literals used here live for the whole
  // program, while a temporary std::string would be gone before the test body runs.
  std::string_view pattern;
  std::string_view name;
  bool match;
};

class GlobMatchTest : public testing::TestWithParam<MatchCase> {};

TEST_P(GlobMatchTest, MatchesWholeName) {
  const auto& tc = GetParam();
  auto g = Glob::Compile(tc.pattern);
  // Stops the row here on a compile failure, because the next line dereferences g. The error text
  // is streamed only when the check fails, so error() is not read on a compiled glob.
  ASSERT_TRUE(g.has_value()) << tc.pattern << ": " << g.error().Text();
  EXPECT_EQ(g->Match(tc.name), tc.match) << "pattern " << tc.pattern << " name " << tc.name;
}

// Rows often come in pairs that fix a rule from both sides. The unclosed "{a,b" matches "b" but
// not the text "{a,b", so the open brace still starts alternatives instead of being a literal.
INSTANTIATE_TEST_SUITE_P(
    Constructs, GlobMatchTest,
    testing::Values(
        // literals: whole-name only
        MatchCase{"kube-system", "kube-system", true}, MatchCase{"kube", "kube-system", false},
        MatchCase{"", "", true}, MatchCase{"", "a", false},
        // star and double star cross every character, including "/" and "."
        MatchCase{"team-*", "team-a", true}, MatchCase{"team-*", "team-", true},
        MatchCase{"team-*", "team", false}, MatchCase{"*", "", true}, MatchCase{"*", "a/b.c", true},
        MatchCase{"a*b*c", "axxbyyc", true}, MatchCase{"a*b*c", "axxbyy", false},
        MatchCase{"**", "any/thing", true}, MatchCase{"a**z", "a/.z", true},
        MatchCase{"***", "x", true},
        // question mark: exactly one code point
        MatchCase{"b?", "bx", true}, MatchCase{"b?", "b", false}, MatchCase{"b?", "bxy", false},
        MatchCase{"?", "/", true}, MatchCase{"?", "\xC3\xA9", true},  // é is one character
        MatchCase{"??", "\xC3\xA9", false},
        // classes: list, range, negation
        MatchCase{"[abc]", "b", true}, MatchCase{"[abc]", "d", false},
        MatchCase{"[a-z]x", "qx", true}, MatchCase{"[a-z]", "Q", false},
        MatchCase{"[!abc]", "d", true}, MatchCase{"[!abc]", "a", false},
        MatchCase{"[!a-z]", "A", true}, MatchCase{"[!a-z]", "m", false},
        MatchCase{"[a-a]", "a", true}, MatchCase{"[ab-]", "-", true},  // "-" in a list
        MatchCase{"[\\]]", "]", true}, MatchCase{"[!!]", "!", false}, MatchCase{"[!!]", "x", true},
        // braces: alternatives, nesting, empty alternatives, unclosed
        MatchCase{"{a,b}", "a", true}, MatchCase{"{a,b}", "b", true},
        MatchCase{"{a,b}", "c", false}, MatchCase{"x{a,bc}y", "xbcy", true},
        MatchCase{"{a,{b,c}d}", "cd", true}, MatchCase{"{a,{b,c}d}", "c", false},
        MatchCase{"x{,y}", "x", true}, MatchCase{"x{,y}", "xy", true}, MatchCase{"{}", "", true},
        MatchCase{"{a,b", "b", true}, MatchCase{"{a,b", "{a,b", false},
        MatchCase{"{*-prod,dev}", "team-prod", true}, MatchCase{"{[0-9],x}?", "7z", true},
        // literal outside their construct
        MatchCase{"a]", "a]", true}, MatchCase{"a}", "a}", true}, MatchCase{"a,b", "a,b", true},
        MatchCase{"!a", "!a", true}, MatchCase{"a-b", "a-b", true},
        // escapes
        MatchCase{"\\*", "*", true}, MatchCase{"\\*", "x", false}, MatchCase{"\\[a", "[a", true},
        MatchCase{"a\\", "a", true}, MatchCase{"\\{a,b\\}", "{a,b}", true},
        MatchCase{"{a\\,b,c}", "a,b", true},
        // backtracking-heavy pattern stays linear
        MatchCase{"*a*a*a*a*a*a*a*b", std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
                  false}));

// The pair holds the pattern first and its complete expected error text second.
class GlobCompileErrorTest
    : public testing::TestWithParam<std::pair<std::string_view, std::string_view>> {};

TEST_P(GlobCompileErrorTest, DoesNotCompile) {
  auto g = Glob::Compile(GetParam().first);
  ASSERT_FALSE(g.has_value()) << GetParam().first;
  // Compares the whole text, so any change in an error's wording must be made in the table too.
  EXPECT_EQ(g.error().Text(), GetParam().second);
}

// A class holds either a list or a single range: "[a-zA-Z]" fails because after "a-z" only "]" may
// follow. Bounds may be equal, since "[a-a]" compiles in the table above, but not reversed as in
// "[z-a]". In "{a,[b}" the open class runs to the end of the pattern without a "]", and that is
// the error, as an unclosed brace alone compiles.
INSTANTIATE_TEST_SUITE_P(
    Errors, GlobCompileErrorTest,
    testing::Values(
        std::pair<std::string_view, std::string_view>{"[", "unexpected end of input"},
        std::pair<std::string_view, std::string_view>{"kube-[a", "unexpected end of input"},
        std::pair<std::string_view, std::string_view>{"[a-", "unexpected end of input"},
        std::pair<std::string_view, std::string_view>{"[]", "could not parse range"},
        std::pair<std::string_view, std::string_view>{"[!]", "could not parse range"},
        std::pair<std::string_view, std::string_view>{"[a-zA-Z]", "expected close range character"},
        std::pair<std::string_view, std::string_view>{"[0-9a]", "expected close range character"},
        std::pair<std::string_view, std::string_view>{
            "[z-a]", "hi character 'a' should be greater than lo 'z'"},
        std::pair<std::string_view, std::string_view>{"{a,[b}", "unexpected end of input"}));

}  // namespace
}  // namespace platform::glob
