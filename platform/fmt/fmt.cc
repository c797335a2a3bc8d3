/*
 * Builds messages by walking a Go-style format string and handing each value to a type-erased
 * function pointer, which appends the value's text to one growing output string. For the types
 * built into the header, those pointers lead back here: strings under %q go to the quoting code,
 * doubles to the shortest-digits code, %T to the demangler. Bad verbs and wrong argument counts
 * become marks inside the text, so a faulty format still yields a message. Nothing is shared
 * between calls.
 */
#include "platform/fmt/fmt.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "platform/fmt/utf8.h"

namespace platform::fmt {
namespace {

const char kHex[] = "0123456789abcdef";

// Go's unicode.IsPrint for the runes that matter in names and messages:
// letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls, no-break space
  if (r == 0xAD) return false;               // soft hyphen (format)
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF)
    return false;                                // spaces, separators and format characters
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask ignores the plane, so this catches the last two code points of each one: U+FFFE and
  // U+FFFF, but also U+1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;        // noncharacters
  if (r >= 0xF0000) return false;                  // private use planes
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;  // tags, variation selectors supplement
  return true;
}

}  // namespace

// Appends to out without clearing it. Each pass of the loop takes one rune, or one byte where
// decoding fails, so malformed input still ends and loses nothing.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const Rune rune = DecodeRune(s.substr(i));
    const char32_t r = rune.value;
    const size_t n = rune.width;
    // The raw byte is escaped, since the decoded value is only a placeholder: byte FF becomes
    // \xff. A real U+FFFD is three bytes wide, counts as valid and is kept as it is.
    if (!rune.Valid()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    // Both characters are printable, so this test has to come before IsPrint or they would go out
    // unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out.push_back(kHex[(r >> 4) & 0xF]);
            out.push_back(kHex[r & 0xF]);
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Go's %v: shortest digits, exponent form when exp < -4 || exp >= 21.
  char buf[64];
  // With no precision given, to_chars writes the fewest digits that read back as the same double.
  // NaN and infinity have already returned, so an 'e' is present for the find below.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto epos = sci.find('e');
  int exp = std::atoi(sci.c_str() + epos + 1);
  if (exp < -4 || exp >= 21) {
    std::string mant = sci.substr(0, epos);
    std::string e = sci.substr(epos + 1);
    char sign = '+';
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) {
      sign = e[0];
      e = e.substr(1);
    }
    while (e.size() > 1 && e[0] == '0') e.erase(0, 1);
    // Keeps at least two exponent digits: 1e-7 comes out as "1e-07", 1e21 as "1e+21".
    if (e.size() < 2) e = "0" + e;
    return mant + "e" + sign + e;
  }
  // Exponents here lie between -4 and 20, so plain notation stays short and fits buf; 100000
  // prints in full.
  res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

namespace detail {

std::string TypeName(const std::type_info& t) {
  int status = 0;
  // The demangler returns malloc'ed memory, hence free as the deleter. If it fails, the mangled
  // name is used.
  std::unique_ptr<char, void (*)(void*)> p(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status),
                                           std::free);
  return status == 0 && p ? std::string(p.get()) : std::string(t.name());
}

std::string Format(std::string_view f, const Arg* args, size_t n) {
  std::string out;
  out.reserve(f.size() + 16 * n);
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool plus = false;
    size_t j = i + 1;
    while (j < f.size() &&
           (f[j] == '+' || f[j] == '#' || f[j] == '-' || f[j] == ' ' || f[j] == '0')) {
      if (f[j] == '+') plus = true;
      ++j;
    }
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[j];
    // Leaves i on the verb, so the loop's own increment steps past it. Of the flags skipped above
    // only '+' has an effect.
    i = j;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // The verb is still reported and scanning goes on: "%s %d" with just "x" gives "x
    // %!d(MISSING)".
    if (argi >= n) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    char v = verb == 'w' ? 'v' : verb;
    args[argi].fn(out, v, plus, args[argi].ptr);
    ++argi;
  }
  // Also reached after a NOVERB break, so unused values are listed then too. Format "a" with 1 and
  // 2 gives "a%!(EXTRA 1, 2)".
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      args[k].fn(out, 'v', false, args[k].ptr);
    }
    out += ")";
  }
  return out;
}

}  // namespace detail
}  // namespace platform::fmt
