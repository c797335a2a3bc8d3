/*
 * Converts between RFC 3339 text and seconds since the epoch. Reading consumes the text from the
 * front, one layout element at a time, so the first element that does not fit decides the error;
 * the date and clock ranges are checked only once the whole text has matched. Writing splits the
 * seconds into whole days and a remainder. The two directions meet in a pair of inverse day-count
 * functions, which count years from 1 March.
 */
#include "platform/util/rfc3339.h"

#include "platform/fmt/fmt.h"

namespace platform::util {
namespace {

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the last months of the year before, so a leap day ends its year
  // and shifts no later month.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down first; that keeps yoe in
  // 0..399. Year -1 gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The fraction gives the days before each month counted from March: 0, 31, 61, 92 and so on, 306
  // for January.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01. That date has era 4 and doe 135080, so the result is 0.
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. For the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999, which still gives year 399, not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

// month indexes the table, so it must already be known to be in 1..12.
int daysIn(int64_t month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[month - 1];
}

bool isDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Reads exactly n digits at the front of s.
bool fixedNumber(std::string_view& s, size_t n, int64_t* out) {
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!isDigit(s, i)) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  // Reached only on success: a failed read leaves s whole, so the error quotes the text from the
  // start of the element.
  s.remove_prefix(n);
  return true;
}

// Good for one Run, since rest_ is used up as it goes, while text_ stays whole for the messages.
// Both are views, so the caller's text must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text), rest_(text) {}

  errors::Result<UnixTime> Run() {
    int64_t year, month, day, hour, minute, second;
    if (!fixedNumber(rest_, 4, &year)) return cannot("2006");
    if (!literal("-")) return cannot("-");
    if (!fixedNumber(rest_, 2, &month)) return cannot("01");
    if (!literal("-")) return cannot("-");
    if (!fixedNumber(rest_, 2, &day)) return cannot("02");
    if (!literal("T")) return cannot("T");
    if (!fixedNumber(rest_, 2, &hour)) return cannot("15");
    if (!literal(":")) return cannot(":");
    if (!fixedNumber(rest_, 2, &minute)) return cannot("04");
    if (!literal(":")) return cannot(":");
    if (!fixedNumber(rest_, 2, &second)) return cannot("05");
    int64_t nanos = 0;
    // A separator with no digit after it is left in place and then fails as a bad zone.
    if (rest_.size() >= 2 && (rest_[0] == '.' || rest_[0] == ',') && isDigit(rest_, 1)) {
      size_t i = 1;
      int digits = 0;
      for (; isDigit(rest_, i); ++i) {
        if (digits < 9) {
          nanos = nanos * 10 + (rest_[i] - '0');
          ++digits;
        }
      }
      // Scales a short fraction to nanoseconds: ".5" reads 5 and becomes 500000000.
      for (; digits < 9; ++digits) nanos *= 10;
      rest_.remove_prefix(i);
    }
    int64_t offset = 0;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || rest_[3] != ':') {
        return cannot("Z07:00");
      }
      const bool neg = rest_[0] == '-';
      std::string_view hh = rest_.substr(1, 2), mm = rest_.substr(4, 2);
      int64_t oh, om;
      if (!fixedNumber(hh, 2, &oh) || !fixedNumber(mm, 2, &om)) return cannot("Z07:00");
      if (oh > 23) return message(": time zone offset hour out of range");
      if (om > 59) return message(": time zone offset minute out of range");
      rest_.remove_prefix(6);
      // The offset is subtracted below to reach UTC: 10:00 at "+02:00" has offset 7200 and becomes
      // 08:00.
      offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
    }
    if (!rest_.empty()) return message(": extra text: " + fmt::Quote(rest_));
    // The month must be checked before the day, because daysIn indexes its table by it.
    if (month < 1 || month > 12) return message(": month out of range");
    if (day < 1 || day > daysIn(month, year)) return message(": day out of range");
    if (hour > 23) return message(": hour out of range");
    if (minute > 59) return message(": minute out of range");
    if (second > 59) return message(": second out of range");
    UnixTime t;
    t.seconds =
        daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    t.nanos = int32_t(nanos);
    return t;
  }

 private:
  bool literal(std::string_view lit) {
    if (rest_.substr(0, lit.size()) != lit) return false;
    rest_.remove_prefix(lit.size());
    return true;
  }
  std::unexpected<errors::Error> cannot(std::string_view elem) const {
    return errors::Fail(errors::Errorf("parsing time %q as %q: cannot parse %q as %q", text_,
                                       kLayout, rest_, elem));
  }
  std::unexpected<errors::Error> message(const std::string& msg) const {
    return errors::Fail(errors::Errorf("parsing time %q%s", text_, msg));
  }

  std::string_view text_;
  std::string_view rest_;
};

// Appends v (>= 0) with at least `width` digits.
void appendPadded(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = char('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

errors::Result<UnixTime> ParseRFC3339(std::string_view text) { return Parser(text).Run(); }

std::string FormatRFC3339(int64_t seconds) {
  int64_t days = seconds / 86400, rem = seconds % 86400;
  // Division truncates toward zero, so times before 1970 borrow a day: -1 gives day -1 and 86399
  // seconds, that is 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y, m, d;
  civilFromDays(days, &y, &m, &d);
  std::string out;
  out.reserve(20);
  if (y < 0) {
    out.push_back('-');
    appendPadded(out, -y, 4);
  } else {
    appendPadded(out, y, 4);
  }
  out.push_back('-');
  appendPadded(out, m, 2);
  out.push_back('-');
  appendPadded(out, d, 2);
  out.push_back('T');
  appendPadded(out, rem / 3600, 2);
  out.push_back(':');
  appendPadded(out, rem / 60 % 60, 2);
  out.push_back(':');
  appendPadded(out, rem % 60, 2);
  out.push_back('Z');
  return out;
}

}  // namespace platform::util
