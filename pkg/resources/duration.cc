/*
 * Converts between duration texts such as 1h30m and a signed count of nanoseconds. Parse adds up
 * number-and-unit terms as an unsigned magnitude and applies the sign last. String works the other
 * way, filling a buffer from its end towards its start, so the smallest unit is written first. It
 * yields a normal form, not the original text: 90m comes back as 1h30m0s.
 */
#include "pkg/resources/duration.h"

namespace pkg::resources {
namespace {

// 2^63 is the magnitude of the lowest int64_t and one more than the highest, so a negative
// duration can reach it and a positive one cannot.
constexpr uint64_t kMaxMagnitude = uint64_t(1) << 63;

std::unexpected<platform::errors::Error> invalid(std::string_view orig) {
  return platform::errors::Fail(platform::errors::Errorf("time: invalid duration %q", orig));
}

bool unitValue(std::string_view u, uint64_t* out) {
  if (u == "ns")
    *out = 1;
  else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs")
    *out = 1000;
  else if (u == "ms")
    *out = 1000000;
  else if (u == "s")
    *out = 1000000000;
  else if (u == "m")
    *out = 60ull * 1000000000;
  else if (u == "h")
    *out = 3600ull * 1000000000;
  else
    return false;
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Writes the fraction v/10^prec at the end of buf (trailing zeros and, when
// nothing is left, the point omitted); returns the new start and v/10^prec.
size_t fmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for 0, but the digit must show, as in 1h0m0s.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = char('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

platform::errors::Result<Duration> Duration::Parse(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a single 0, signed or not, may go without a unit.
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid(orig);
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid(orig);
    // The integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying: at the limit of 922337203685477580, v * 10 + 9 still fits in
      // uint64_t, so the second check sees the true value.
      if (v > kMaxMagnitude / 10) return invalid(orig);
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kMaxMagnitude) return invalid(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction; digits beyond what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Skipped digits leave scale alone too, so f / scale stays right and only precision is
        // lost.
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + uint64_t(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid(orig);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) {
      return platform::errors::Fail(
          platform::errors::Errorf("time: missing unit in duration %q", orig));
    }
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (!unitValue(unitText, &unit)) {
      return platform::errors::Fail(
          platform::errors::Errorf("time: unknown unit %q in duration %q", unitText, orig));
    }
    if (v > kMaxMagnitude / unit) return invalid(orig);
    v *= unit;
    // For 1.5h, v is already 3600000000000; f is 5 and scale 10, so 1800000000000 is added. The
    // cast drops anything below a nanosecond, so 0.5ns adds 0.
    if (f > 0) {
      // A double is precise enough: a fraction of an hour is at most 3.6e12 ns.
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > kMaxMagnitude) return invalid(orig);
    }
    d += v;
    if (d > kMaxMagnitude) return invalid(orig);
  }
  // Negating while still unsigned lets a magnitude of 2^63 become the lowest int64_t without
  // signed overflow.
  if (neg) return Duration{int64_t(0 - d)};
  if (d > kMaxMagnitude - 1) return invalid(orig);
  return Duration{int64_t(d)};
}

std::string Duration::String() const {
  char buf[32];
  size_t w = sizeof(buf);
  uint64_t u = uint64_t(nanos);
  const bool neg = nanos < 0;
  if (neg) u = 0 - u;
  if (u < 1000000000ull) {
    int prec = 0;
    buf[--w] = 's';
    // Leaves a slot before the s for the unit's prefix; zero puts its digit there instead.
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof(buf) - w);
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      --w;  // the micro sign takes two bytes
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec, &u);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // With 5400000000000 ns the fraction is empty and u becomes 5400: 0 seconds, then 90 minutes
    // leave 30, then 1 hour, giving 1h30m0s.
    w = fmtFrac(buf, w, u, 9, &u);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

}  // namespace pkg::resources
