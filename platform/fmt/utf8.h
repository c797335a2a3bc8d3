// UTF-8 decoding as Go's unicode/utf8.DecodeRune reads it: the one decoder
// of the system's texts (Go-style quoting here, the glob matcher, the JSON
// writer).
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::fmt {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;  // kRuneError for an invalid byte
  size_t width;    // bytes taken: 1 for an invalid byte
  // Whether the bytes were a valid encoding (a real U+FFFD takes three).
  bool Valid() const { return value != kRuneError || width != 1; }
};

// The first rune of `s`, which must not be empty. A byte that does not
// begin a valid sequence (a stray continuation byte, a sequence cut short,
// an overlong form, a surrogate, anything above U+10FFFF) is one
// kRuneError of width 1, and decoding goes on at the next byte.
inline Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  const Rune bad{kRuneError, 1};
  // The continuation byte at k, as its six bits, or -1.
  auto cont = [&](size_t k) -> int {
    if (k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return bad;
    return {(char32_t(b0 & 0x1F) << 6) | char32_t(c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2);
    if (c2 < 0) return bad;
    const char32_t r = (char32_t(b0 & 0x0F) << 12) | (char32_t(c1) << 6) | char32_t(c2);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return bad;
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2), c3 = c2 < 0 ? -1 : cont(3);
    if (c3 < 0) return bad;
    const char32_t r =
        (char32_t(b0 & 0x07) << 18) | (char32_t(c1) << 12) | (char32_t(c2) << 6) | char32_t(c3);
    if (r < 0x10000 || r > 0x10FFFF) return bad;
    return {r, 4};
  }
  return bad;
}

}  // namespace platform::fmt
