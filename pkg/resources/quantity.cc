/*
 * Turns quantity text into the canonical text a Quantity stores. Parse splits the input with
 * scanQuantity, maps the suffix to a base and an exponent with interpretSuffix, then takes one of
 * two routes. Short numbers go through int64 arithmetic and may keep their input text; longer or
 * finer ones become a Decimal over BigNat, are rounded to whole nanos and, with a binary suffix,
 * capped. Unless the text is kept, both routes end in canonical, which relies on Parse having
 * brought the exponent to -9 or above.
 */
#include "pkg/resources/quantity.h"

#include <cstdint>
#include <vector>

namespace pkg::resources {
namespace {

using platform::errors::Errorf;
using platform::errors::Fail;

constexpr std::string_view kErrFormatWrong =
    "quantities must match the regular expression "
    "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
constexpr std::string_view kErrSuffix = "unable to parse quantity's suffix";
constexpr std::string_view kErrNumeric = "unable to parse numeric value of quantity";

// A natural number in base 10^9 limbs, least significant first. Every value
// here is bounded by the length of the quantity text, so plain schoolbook
// arithmetic is enough.
class BigNat {
 public:
  static constexpr uint32_t kBase = 1000000000;

  // Zero becomes an empty limb list, the form that IsZero, Compare and ToString expect for it.
  static BigNat FromUint64(uint64_t v) {
    BigNat n;
    while (v > 0) {
      n.limbs_.push_back(uint32_t(v % kBase));
      v /= kBase;
    }
    return n;
  }
  // Cuts nine digits at a time from the right: "1234567890" gives the limbs 234567890 and 1. The
  // caller must pass digits only; trim drops the zero limbs that leading zeros leave.
  static BigNat FromDigits(std::string_view digits) {
    BigNat n;
    for (size_t end = digits.size(); end > 0;) {
      const size_t start = end >= 9 ? end - 9 : 0;
      uint32_t limb = 0;
      for (size_t i = start; i < end; ++i) limb = limb * 10 + uint32_t(digits[i] - '0');
      n.limbs_.push_back(limb);
      end = start;
    }
    n.trim();
    return n;
  }

  bool IsZero() const { return limbs_.empty(); }

  size_t DigitCount() const {
    if (limbs_.empty()) return 0;
    size_t n = (limbs_.size() - 1) * 9;
    for (uint32_t top = limbs_.back(); top > 0; top /= 10) ++n;
    return n;
  }

  // A limb below 10^9 times a uint32_t plus the carry stays below 2^64, so v cannot overflow. The
  // final trim restores the empty form when m is 0.
  void MulSmall(uint32_t m) {
    uint64_t carry = 0;
    for (auto& l : limbs_) {
      const uint64_t v = uint64_t(l) * m + carry;
      l = uint32_t(v % kBase);
      carry = v / kBase;
    }
    while (carry > 0) {
      limbs_.push_back(uint32_t(carry % kBase));
      carry /= kBase;
    }
    trim();
  }

  // Returns the remainder.
  uint32_t DivSmall(uint32_t d) {
    // Long division from the top limb down. rem stays below d, so rem * kBase plus a limb fits in
    // 64 bits; d must not be 0.
    uint64_t rem = 0;
    for (size_t i = limbs_.size(); i-- > 0;) {
      const uint64_t cur = rem * kBase + limbs_[i];
      limbs_[i] = uint32_t(cur / d);
      rem = cur % d;
    }
    trim();
    return uint32_t(rem);
  }

  uint32_t ModSmall(uint32_t d) const {
    uint64_t rem = 0;
    for (size_t i = limbs_.size(); i-- > 0;) rem = (rem * kBase + limbs_[i]) % d;
    return uint32_t(rem);
  }

  void MulPow10(size_t n) {
    if (IsZero()) return;
    // Nine powers of ten make one limb, so whole limbs are shifted in and MulSmall does the rest:
    // n = 11 inserts one zero limb and multiplies by 100.
    limbs_.insert(limbs_.begin(), n / 9, 0);
    uint32_t m = 1;
    for (size_t i = 0; i < n % 9; ++i) m *= 10;
    MulSmall(m);
  }

  // Divides by 10^n; tells whether anything non-zero was dropped.
  bool DivPow10(size_t n) {
    bool inexact = false;
    const size_t drop = std::min(n / 9, limbs_.size());
    for (size_t i = 0; i < drop; ++i) inexact = inexact || limbs_[i] != 0;
    limbs_.erase(limbs_.begin(), limbs_.begin() + drop);
    uint32_t d = 1;
    for (size_t i = 0; i < n % 9; ++i) d *= 10;
    // The division stands left of || so that it still runs when a dropped limb has already made
    // the result inexact.
    if (d > 1) inexact = DivSmall(d) != 0 || inexact;
    return inexact;
  }

  void MulPow2(int n) {
    while (n > 0) {
      // 2^29 is the largest power of two below kBase. A shift by 60 for "Ei" runs as 29, 29 and 2.
      const int step = std::min(n, 29);
      MulSmall(uint32_t(1) << step);
      n -= step;
    }
  }

  // The carry ripples through full limbs. Zero has no limbs, so the loop is skipped and the result
  // is 1.
  void AddOne() {
    for (auto& l : limbs_) {
      if (++l < kBase) return;
      l = 0;
    }
    limbs_.push_back(1);
  }

  int Compare(const BigNat& o) const {
    // Comparing lengths first is valid because trim leaves no zero limb on top.
    if (limbs_.size() != o.limbs_.size()) return limbs_.size() < o.limbs_.size() ? -1 : 1;
    for (size_t i = limbs_.size(); i-- > 0;) {
      if (limbs_[i] != o.limbs_[i]) return limbs_[i] < o.limbs_[i] ? -1 : 1;
    }
    return 0;
  }

  std::string ToString() const {
    if (limbs_.empty()) return "0";
    std::string out = std::to_string(limbs_.back());
    for (size_t i = limbs_.size() - 1; i-- > 0;) {
      const std::string part = std::to_string(limbs_[i]);
      // Lower limbs need their leading zeros back: the limbs 5 and 1 print as "1000000005".
      out.append(9 - part.size(), '0');
      out += part;
    }
    return out;
  }

 private:
  void trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }
  std::vector<uint32_t> limbs_;
};

// The suffix family of the input, which canonical tries to keep.
enum class Format { kDecimalExponent, kBinarySI, kDecimalSI };

// A signed decimal: (negative ? -1 : 1) * mag * 10^exp.
struct Decimal {
  bool negative = false;
  BigNat mag;
  int64_t exp = 0;

  // The magnitude as an integer, when the value is a whole number. Only used
  // for binary values, whose exponent is never positive.
  bool IntegerMagnitude(BigNat* out) const {
    BigNat m = mag;
    if (exp >= 0) {
      m.MulPow10(size_t(exp));
    } else if (m.DivPow10(size_t(-exp))) {
      // A dropped non-zero digit means a fraction: mag 15 with exp -1 fails and leaves *out
      // untouched, while mag 20 with exp -1 gives 2.
      return false;
    }
    *out = std::move(m);
    return true;
  }
  // Compares |value| with an integer.
  int CompareMagnitude(uint64_t v) const {
    const BigNat other = BigNat::FromUint64(v);
    if (exp >= 0) {
      // A uint64_t has at most 20 digits, so a non-zero value this long is larger; returning here
      // avoids building a huge number.
      if (mag.DigitCount() + size_t(exp) > 21) return 1;
      BigNat m = mag;
      m.MulPow10(size_t(exp));
      return m.Compare(other);
    }
    // Scaling the integer up instead of dividing mag keeps the fraction in play: 0.5 against 1 is
    // compared as 5 against 10.
    BigNat scaled = other;
    scaled.MulPow10(size_t(-exp));
    return mag.Compare(scaled);
  }
};

// The views point into the scanned text or at a literal "0", so the parts must not outlive that
// text.
struct QuantityParts {
  bool positive = true;
  std::string_view value, num, denom, suffix;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The Kubernetes scanner: sign, leading zeros, numerator, fraction, suffix.
// Returns false when the text does not have the shape of a quantity.
bool scanQuantity(std::string_view str, QuantityParts& p) {
  // "-0012.50Mi" yields positive = false, num "12", denom "50", value "-0012.50" and suffix "Mi".
  // num loses the leading zeros so that its length counts significant digits; value keeps sign and
  // zeros for scanDecimal.
  size_t pos = 0;
  const size_t end = str.size();
  if (pos < end) {
    if (str[0] == '-') {
      p.positive = false;
      ++pos;
    } else if (str[0] == '+') {
      ++pos;
    }
  }
  for (size_t i = pos;; ++i) {
    if (i >= end) {
      p.num = "0";
      p.value = p.num;
      return true;
    }
    if (str[i] != '0') break;
    ++pos;
  }
  for (size_t i = pos;; ++i) {
    if (i >= end) {
      p.num = str.substr(pos);
      p.value = str;
      return true;
    }
    if (!isDigit(str[i])) {
      p.num = str.substr(pos, i - pos);
      pos = i;
      break;
    }
  }
  if (p.num.empty()) p.num = "0";
  if (pos < end && str[pos] == '.') {
    ++pos;
    for (size_t i = pos;; ++i) {
      if (i >= end) {
        p.denom = str.substr(pos);
        p.value = str;
        return true;
      }
      if (!isDigit(str[i])) {
        p.denom = str.substr(pos, i - pos);
        pos = i;
        break;
      }
    }
  }
  p.value = str.substr(0, pos);
  const size_t suffixStart = pos;
  constexpr std::string_view kSuffixChars = "eEinumkKMGTP";
  for (size_t i = pos;; ++i) {
    if (i >= end) {
      p.suffix = str.substr(suffixStart);
      return true;
    }
    if (kSuffixChars.find(str[i]) == std::string_view::npos) {
      pos = i;
      break;
    }
  }
  // One sign and a run of digits may follow the letters, which admits "e-3". It also lets "Ki5"
  // through as a suffix, and interpretSuffix turns that down.
  if (pos < end && (str[pos] == '-' || str[pos] == '+')) ++pos;
  for (size_t i = pos;; ++i) {
    if (i >= end) {
      p.suffix = str.substr(suffixStart);
      return true;
    }
    if (!isDigit(str[i])) break;
  }
  return false;
}

// Go's strconv.ParseInt(s, 10, 64).
bool parseInt64(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    // Checked before multiplying so that v cannot wrap around. The limit is 2^63 rather than
    // 2^63-1 because the smallest int64 has that magnitude.
    if (v > (uint64_t(1) << 63) / 10) return false;
    v = v * 10 + uint64_t(c - '0');
    if (v > (uint64_t(1) << 63)) return false;
  }
  if (!neg && v > uint64_t(INT64_MAX)) return false;
  *out = neg ? int64_t(0 - v) : int64_t(v);
  return true;
}

bool interpretSuffix(std::string_view s, int* base, int32_t* exponent, Format* format) {
  struct Entry {
    std::string_view text;
    int32_t exp;
  };
  static constexpr Entry kDecimal[] = {{"n", -9}, {"u", -6}, {"m", -3}, {"", 0},   {"k", 3},
                                       {"M", 6},  {"G", 9},  {"T", 12}, {"P", 15}, {"E", 18}};
  static constexpr Entry kBinary[] = {{"Ki", 10}, {"Mi", 20}, {"Gi", 30},
                                      {"Ti", 40}, {"Pi", 50}, {"Ei", 60}};
  // The tables are tried before the exponent form, so a bare "E" is exa, and an empty suffix
  // matches the "" entry with exponent 0.
  for (const auto& e : kDecimal) {
    if (e.text == s) {
      *base = 10;
      *exponent = e.exp;
      *format = Format::kDecimalSI;
      return true;
    }
  }
  for (const auto& e : kBinary) {
    if (e.text == s) {
      *base = 2;
      *exponent = e.exp;
      *format = Format::kBinarySI;
      return true;
    }
  }
  if (s.size() > 1 && (s[0] == 'e' || s[0] == 'E')) {
    int64_t parsed;
    if (!parseInt64(s.substr(1), &parsed)) return false;
    *base = 10;
    *exponent = static_cast<int32_t>(parsed);  // wraps like Go's int32 conversion
    *format = Format::kDecimalExponent;
    return true;
  }
  return false;
}

// Reads an arbitrary-precision decimal "[+-]digits[.digits]".
bool scanDecimal(std::string_view s, Decimal* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string digits;
  // -1 means no point seen yet; from the point on it counts fraction digits. "1.50" becomes mag
  // 150 with exp -2, and a second point fails.
  int64_t fraction = -1;
  for (char c : s) {
    if (c == '.') {
      if (fraction >= 0) return false;
      fraction = 0;
    } else if (isDigit(c)) {
      digits.push_back(c);
      if (fraction >= 0) ++fraction;
    } else {
      return false;
    }
  }
  if (digits.empty()) return false;
  out->mag = BigNat::FromDigits(digits);
  out->exp = fraction > 0 ? -fraction : 0;
  out->negative = neg && !out->mag.IsZero();
  return true;
}

std::string canonical(const Decimal& d, Format format) {
  if (d.mag.IsZero()) return "0";
  BigNat integer;
  if (format == Format::kBinarySI) {
    if (d.CompareMagnitude(1024) < 0 || !d.IntegerMagnitude(&integer)) format = Format::kDecimalSI;
  }
  std::string out = d.negative ? "-" : "";
  if (format == Format::kBinarySI) {
    int times = 0;
    // Takes out factors of 1024 while the number stays whole: 1.5Gi is 1610612736, then 1572864,
    // then 1536, which is no multiple of 1024, so the result is "1536Mi".
    while (integer.Compare(BigNat::FromUint64(1024)) >= 0 && integer.ModSmall(1024) == 0) {
      integer.DivSmall(1024);
      ++times;
    }
    static constexpr std::string_view kSuffix[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    out += integer.ToString();
    if (times < 7) out += kSuffix[times];
    return out;
  }
  // Work on the digits as text: a long input must not cost quadratic time.
  std::string m = d.mag.ToString();
  int64_t e = d.exp;
  // Trailing zeros move into the exponent. The search finds a digit because zero has already
  // returned above.
  const size_t kept = m.find_last_not_of('0') + 1;
  e += int64_t(m.size() - kept);
  m.resize(kept);
  // Suffixes exist for multiples of three, so zeros go back until the exponent is one: 1.5 is "15"
  // with e -1 and becomes "1500" with e -3, written "1500m".
  while (e % 3 != 0) {
    m.push_back('0');
    --e;
  }
  if (format == Format::kDecimalExponent) {
    out += m;
    if (e != 0) out += "e" + std::to_string(e);
    return out;
  }
  if (e > 18) {
    m.append(size_t(e - 18), '0');
    e = 18;
  }
  static constexpr std::string_view kSuffix[] = {"n", "u", "m", "", "k", "M", "G", "T", "P", "E"};
  out += m;
  // e is now a multiple of three from -9 to 18, giving indexes 0 to 9; e = 0 picks the empty
  // suffix at index 3.
  out += kSuffix[(e + 9) / 3];
  return out;
}

// Returns false on overflow, which sends Parse to the arbitrary-precision route.
bool int64Multiply(int64_t a, int64_t b, int64_t* out) {
  if (a == 0 || b == 0 || a == 1 || b == 1) {
    *out = a * b;
    return true;
  }
  if (a == INT64_MIN || b == INT64_MIN) return false;
  return !__builtin_mul_overflow(a, b, out);
}

}  // namespace

platform::errors::Result<Quantity> Quantity::Parse(std::string_view str) {
  if (str.empty()) return Fail(Errorf("%s", kErrFormatWrong));
  if (str == "0") return Quantity(std::string(str));

  QuantityParts p;
  if (!scanQuantity(str, p)) return Fail(Errorf("%s", kErrFormatWrong));
  int base;
  int32_t exponent;
  Format format;
  if (!interpretSuffix(p.suffix, &base, &exponent, &format)) return Fail(Errorf("%s", kErrSuffix));

  // The fast path: values that fit an int64 at a scale of at least nano. Only
  // this path may keep the input text.
  int64_t precision = 0, scale = 0, mantissa = 1;
  if (format == Format::kBinarySI) {
    if (exponent >= 0 && p.denom.empty()) {
      mantissa = int64_t(1) << exponent;
      // Estimates the digits left out of 15 after multiplying by 2^exponent, at three digits per
      // ten bits: "1Gi" gives 15 - 1 - 9 - 1 = 4 and stays here, "1Pi" gives -2 and takes the slow
      // route.
      precision = 15 - int64_t(p.num.size()) -
                  static_cast<int32_t>(static_cast<float>(exponent) * 3 / 10) - 1;
    } else {
      precision = -1;
    }
  } else {
    scale = exponent;
    precision = 18 - int64_t(p.num.size() + p.denom.size());
  }
  if (precision >= 0) {
    scale -= int64_t(p.denom.size());
    // Anything finer than a nano needs rounding, which the slow route does.
    if (scale >= -9) {
      const std::string shifted = std::string(p.num) + std::string(p.denom);
      int64_t value;
      if (!parseInt64(shifted, &value)) return Fail(Errorf("%s", kErrNumeric));
      int64_t result;
      if (int64Multiply(value, mantissa, &result)) {
        bool keepText;
        if (format == Format::kBinarySI) {
          // A number not divisible by 8 cannot hold a factor of 1024, so its suffix is already the
          // largest: "1Gi" is kept, while "1024Ki" is rebuilt as "1Mi".
          keepText = exponent % 10 == 0 && (value & 0x07) != 0;
        } else {
          // "1.500k" has shifted "1500" and scale 0 and is kept. "1000m" ends in three zeros,
          // "0.5" starts with a zero, and both are rebuilt, as "1" and "500m".
          keepText = scale % 3 == 0 && !shifted.ends_with("000") && shifted[0] != '0';
        }
        if (keepText) return Quantity(std::string(str));
        Decimal d;
        d.mag = BigNat::FromUint64(uint64_t(result));
        d.negative = !p.positive && result != 0;
        d.exp = scale;
        return Quantity(canonical(d, format));
      }
    }
  }

  Decimal d;
  if (!scanDecimal(p.value, &d)) return Fail(Errorf("%s", kErrNumeric));
  if (base == 10) {
    d.exp += exponent;
  } else {
    // The binary factor goes into mag, so exp still counts just the fraction digits and is never
    // positive.
    d.mag.MulPow2(exponent);
  }
  // Round away from zero to a whole nano: asking for a little should never
  // give nothing.
  if (!d.mag.IsZero() && d.exp < -9) {
    // "1.5n" is mag 15 with exp -10; dividing by 10 gives 1 with a remainder, and AddOne makes it
    // "2n". The sign is held apart, so negative values also move away from zero.
    if (d.mag.DivPow10(size_t(-9 - d.exp))) d.mag.AddOne();
    d.exp = -9;
  }
  // The cap works on the magnitude and keeps the sign. "8Ei" is 2^63, one over the limit, and
  // becomes 9223372036854775807.
  if (format == Format::kBinarySI && d.CompareMagnitude(uint64_t(INT64_MAX)) > 0) {
    d.mag = BigNat::FromUint64(uint64_t(INT64_MAX));
    d.exp = 0;
  }
  if (format == Format::kBinarySI && !d.mag.IsZero() && d.CompareMagnitude(1) < 0) {
    format = Format::kDecimalSI;
  }
  return Quantity(canonical(d, format));
}

}  // namespace pkg::resources
