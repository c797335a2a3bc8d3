// A glob pattern matcher without separator characters, for name filters such
// as a backup's namespace patterns.
//
// Syntax (every wildcard crosses any character, since no separator exists):
//   *  and **      any run of characters, the empty run included
//   ?              exactly one character (one UTF-8 code point)
//   [abc] [a-z]    one character of the list or of the single range
//   [!abc] [!a-z]  one character outside it
//   {a,b,...}      any one alternative; alternatives nest and may be empty
//   \c             the character c itself
// Anything else, including "]", "}" and "," outside their construct, matches
// itself. A class is either one range or a list of characters, never both and
// never two ranges: "[a-zA-Z]" does not compile. A class must not be empty
// ("[]", "[!]"), a range must not run backwards ("[z-a]"), and a "[" must be
// closed. An unclosed "{" acts as if closed at the end; a trailing "\" is
// dropped.
//
// A compiled Glob is immutable and may be shared between threads. Match
// always looks at the whole name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::glob {

class Glob {
 public:
  // Compiles a pattern; a syntax error names what is wrong ("unexpected end
  // of input", "expected close range character", "could not parse range",
  // "hi character 'a' should be greater than lo 'z'").
  static errors::Result<Glob> Compile(std::string_view pattern);

  // True when the whole name matches the pattern.
  bool Match(std::string_view name) const;

  // One state of the matching automaton; public only so the compiler in the
  // implementation file can build it.
  struct State {
    enum Kind : uint8_t { kRune, kAnyOne, kList, kRange, kStar, kSplit, kAccept };
    Kind kind = kAccept;
    bool negate = false;
    char32_t lo = 0, hi = 0;  // kRune: lo; kRange: lo..hi
    std::u32string chars;     // kList
    int next = -1;            // the following state (kStar: after the run)
    std::vector<int> alts;    // kSplit: the first state of each alternative
  };

 private:
  std::vector<State> states_;
  int start_ = 0;
};

}  // namespace platform::glob
