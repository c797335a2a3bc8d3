// The one UTF-8 decoder: what each byte sequence reads as, the way Go's
// utf8.DecodeRune reads it.
#include "platform/fmt/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::fmt {
namespace {

TEST(DecodeRuneTest, AsGoReadsIt) {
  struct Case {
    std::string in;
    char32_t value;
    size_t width;
    bool valid;
  };
  const Case cases[] = {
      {"a", 'a', 1, true},
      {std::string("\0", 1), 0, 1, true},
      {"\x7F", 0x7F, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xC3\xA9x", 0xE9, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xE2\x80\xA8", 0x2028, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEE\x80\x80", 0xE000, 3, true},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},  // a real U+FFFD
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      // Each of these is one bad byte.
      {"\x80", kRuneError, 1, false},  // a continuation alone
      {"\xBF\x80", kRuneError, 1, false},
      {"\xC0\x80", kRuneError, 1, false},  // overlong
      {"\xC1\xBF", kRuneError, 1, false},
      {"\xE0\x9F\xBF", kRuneError, 1, false},  // overlong
      {"\xF0\x8F\xBF\xBF", kRuneError, 1, false},
      {"\xED\xA0\x80", kRuneError, 1, false},  // a surrogate
      {"\xED\xBF\xBF", kRuneError, 1, false},
      {"\xF4\x90\x80\x80", kRuneError, 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kRuneError, 1, false},
      {"\xF8\x88\x80\x80\x80", kRuneError, 1, false},
      {"\xFF", kRuneError, 1, false},
      {"\xC3", kRuneError, 1, false},  // cut short
      {"\xE2\x82", kRuneError, 1, false},
      {"\xF0\x9F\x98", kRuneError, 1, false},
      {"\xC3x", kRuneError, 1, false},  // a lead before a byte that is no continuation
      {"\xE2\x28\xA1", kRuneError, 1, false},
      {"\xF0\x9F\x98\x28", kRuneError, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.Valid(), c.valid);
  }
}

}  // namespace
}  // namespace platform::fmt
