// Times, durations and quantities: what is read, and the exact text written
// back.
#include <gtest/gtest.h>

#include "pkg/resources/duration.h"
#include "pkg/resources/quantity.h"
#include "pkg/resources/time.h"

namespace pkg::resources {
namespace {

using Case = std::pair<std::string_view, std::string_view>;  // input, written form

// ---- time --------------------------------------------------------------------

TEST(TimeTest, ReadsRFC3339AndWritesUTCToTheSecond) {
  // Offsets are subtracted to reach UTC, so a negative one moves the clock forward:
  // 00:30:00.5-01:30 becomes 02:00:00, and 23:59:59-00:01 on 31 December rolls over into the next
  // year. In the last case, half past midnight at +01:00 in year 0 falls in the year before, which
  // is written as -0001. A comma is accepted as the fraction mark.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.123456789Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.999Z", "2024-05-01T10:00:00Z"},  // truncated, not rounded
      {"2024-05-01T10:00:00,5Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T12:30:00+02:00", "2024-05-01T10:30:00Z"},
      {"2024-05-01T00:30:00.5-01:30", "2024-05-01T02:00:00Z"},
      {"2024-12-31T23:59:59-00:01", "2025-01-01T00:00:59Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"0000-01-01T00:30:00+01:00", "-0001-12-31T23:30:00Z"},
  };
  for (const auto& [in, out] : cases) {
    auto t = Time::Parse(in);
    ASSERT_TRUE(t.has_value()) << in << ": " << t.error().Text();
    EXPECT_EQ(t->Format(), out) << in;
  }
}

TEST(TimeTest, KeepsFractionAndKnowsTheZeroTime) {
  // The fraction is scaled to nanoseconds with its leading zeros counted, so .000000042 is 42.
  // Seconds count from 1970, hence 1.
  auto t = Time::Parse("1970-01-01T00:00:01.000000042Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->seconds, 1);
  EXPECT_EQ(t->nanos, 42);
  EXPECT_FALSE(t->IsZero());

  // 01:00 at +01:00 is midnight UTC on 1 January of year 1. IsZero thus judges the instant, not
  // the spelling, and a default-built Time is that same instant rather than 1970.
  auto zero = Time::Parse("0001-01-01T01:00:00+01:00");
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->IsZero());
  EXPECT_TRUE(Time{}.IsZero());
}

TEST(TimeTest, RejectsOtherForms) {
  // There are two kinds of message. Text that does not fit the layout is quoted from the point
  // where reading stopped, with the layout part expected there: "2024-05-01" ends where the T is
  // due, so the message has "" as "T". Text that fits but has an impossible value names the part
  // instead, such as day for 29 February 2023, which was not a leap year. Second 60 is refused as
  // well, so leap seconds cannot be read.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2024-05-01",
       R"(parsing time "2024-05-01" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2024-05-01T10:00:00",
       R"(parsing time "2024-05-01T10:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-05-01T10:00:00+0200",
       R"(parsing time "2024-05-01T10:00:00+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
      {"2024-05-01t10:00:00Z",
       R"(parsing time "2024-05-01t10:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "t10:00:00Z" as "T")"},
      {"2024-05-01T10:00:00z",
       R"(parsing time "2024-05-01T10:00:00z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2024-05-01T10:00:00.Z",
       R"(parsing time "2024-05-01T10:00:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-05-01T24:00:00Z", R"(parsing time "2024-05-01T24:00:00Z": hour out of range)"},
      {"2024-05-01T10:60:00Z", R"(parsing time "2024-05-01T10:60:00Z": minute out of range)"},
      {"2024-05-01T10:00:60Z", R"(parsing time "2024-05-01T10:00:60Z": second out of range)"},
      {"2024-05-01T10:00:00+24:00",
       R"(parsing time "2024-05-01T10:00:00+24:00": time zone offset hour out of range)"},
      {"2024-05-01T10:00:00Z ", R"(parsing time "2024-05-01T10:00:00Z ": extra text: " ")"},
      {"24-05-01T10:00:00Z",
       R"(parsing time "24-05-01T10:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "24-05-01T10:00:00Z" as "2006")"},
  };
  for (const auto& [in, err] : cases) {
    auto t = Time::Parse(in);
    ASSERT_FALSE(t.has_value()) << in;
    EXPECT_EQ(t.error().Text(), err);
  }
}

// ---- duration ----------------------------------------------------------------

TEST(DurationTest, ReadsGoGrammarAndWritesGoForm) {
  // Writing starts at the largest unit needed and keeps the smaller ones, so 10m becomes 10m0s;
  // below one second it switches to ms, µs or ns. Three spellings of micro are read (us and two
  // Unicode letters), but one is written, the bytes C2 B5. The long cases are the limits of a
  // signed 64-bit count of nanoseconds, where the negative side reaches one further.
  const Case cases[] = {
      {"10m", "10m0s"},
      {"90m", "1h30m0s"},
      {"1h30m", "1h30m0s"},
      {"1h", "1h0m0s"},
      {"36h", "36h0m0s"},
      {"90s", "1m30s"},
      {"1.5s", "1.5s"},
      {"1.5h", "1h30m0s"},
      {"300ms", "300ms"},
      {"0s", "0s"},
      {"0", "0s"},
      {"-0", "0s"},
      {"-90m", "-1h30m0s"},
      {"-1.5s", "-1.5s"},
      {"+5s", "5s"},
      {".5s", "500ms"},
      {"1.s", "1s"},
      {"1500ns", "1.5\xC2\xB5s"},
      {"2us", "2\xC2\xB5s"},
      {"2\xC2\xB5s", "2\xC2\xB5s"},
      {"2\xCE\xBCs", "2\xC2\xB5s"},
      {"1ns", "1ns"},
      {"1.000000001s", "1.000000001s"},
      {"1h1m1s1ms1us1ns", "1h1m1.001001001s"},
      {"2562047h47m16.854775807s", "2562047h47m16.854775807s"},
      {"-2562047h47m16.854775808s", "-2562047h47m16.854775808s"},
      {"9223372036854775807ns", "2562047h47m16.854775807s"},
      {"0.00000000001s", "0s"},  // below a nanosecond
  };
  for (const auto& [in, out] : cases) {
    auto d = Duration::Parse(in);
    ASSERT_TRUE(d.has_value()) << in << ": " << d.error().Text();
    EXPECT_EQ(d->String(), out) << in;
  }
  // Checks the count itself, not just its text: 90 seconds is 90'000'000'000 nanoseconds, and the
  // sign applies to the whole value.
  EXPECT_EQ(Duration::Parse("1m30s")->nanos, 90'000'000'000);
  EXPECT_EQ(Duration::Parse("-1ms")->nanos, -1'000'000);
}

TEST(DurationTest, RejectsMalformedText) {
  // A unit runs up to the next digit or dot, which is why "1h 30m" complains about "h " with the
  // blank included. A bare 0 is valid only as the whole text, so "10m0" lacks a unit.
  // 9223372036854775808ns is one past the largest count and is refused rather than wrapped.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h1", R"(time: missing unit in duration "1h1")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"abc", R"(time: invalid duration "abc")"},
      {".s", R"(time: invalid duration ".s")"},
      {"10m0", R"(time: missing unit in duration "10m0")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"99999999999999999999h", R"(time: invalid duration "99999999999999999999h")"},
  };
  for (const auto& [in, err] : cases) {
    auto d = Duration::Parse(in);
    ASSERT_FALSE(d.has_value()) << in;
    EXPECT_EQ(d.error().Text(), err);
  }
}

// ---- quantity ----------------------------------------------------------------

TEST(QuantityTest, WritesCanonicalForm) {
  // Rewriting picks the largest suffix that leaves a whole number: 1.5Gi is 1536Mi, while 1000Ki
  // stays, as 1000 is not a multiple of 1024. Binary input that is not whole falls back to
  // decimal: 1.1Ki is 1126.4, written 1126400m. Exponent input keeps an exponent in steps of
  // three, so 5e-1 becomes 500e-3. Amounts finer than a nano are rounded away from zero, so -0.1n
  // gives -1n. 8Ei is 2^63 and is capped at 2^63 - 1.
  const Case cases[] = {
      // canonical rewriting
      {"1000m", "1"},
      {"0.5", "500m"},
      {"0.1", "100m"},
      {"1.5Gi", "1536Mi"},
      {"1024Ki", "1Mi"},
      {"2048Mi", "2Gi"},
      {"1000Ki", "1000Ki"},
      {"1000Mi", "1000Mi"},
      {"0.5Ki", "512"},
      {"1.1Ki", "1126400m"},
      {"1000", "1k"},
      {"1.5M", "1500k"},
      {"1.5", "1500m"},
      {"1.2e3", "1200"},
      {"5e-1", "500e-3"},
      {"1e100", "10e99"},
      {"0.0001", "100u"},
      {"1000u", "1m"},
      {"-1.5Gi", "-1536Mi"},
      {"-1000m", "-1"},
      {"12345678901234567890", "12345678901234567890"},
      {"1234567890123456789012k", "1234567890123456789012k"},
      {"1e-10", "1e-9"},  // rounded up to a whole nano
      {"0.1n", "1n"},
      {"-0.1n", "-1n"},
      {"0.0000000001Ki", "103n"},  // 102.4n rounded up, binary under 1 written decimal
      {"1Ei", "1Ei"},
      {"8Ei", "9223372036854775807"},  // binary values are capped
      {"1000E", "1000E"},
      {".5", "500m"},
      // zero in all its spellings
      {"0", "0"},
      {"0.0", "0"},
      {"-0", "0"},
      {"00", "0"},
      {"0Gi", "0"},
      {"0e5", "0"},
      // canonical-looking input is written back as it came
      {"1e3", "1e3"},
      {"100M", "100M"},
      {"1.500k", "1.500k"},
      {"+1", "+1"},
      {"1Gi", "1Gi"},
      {"1025Ki", "1025Ki"},
      {"500m", "500m"},
      {"100m", "100m"},
      {"1e-9", "1e-9"},
      {"007", "007"},
      {"1.", "1."},
      {"-1", "-1"},
  };
  for (const auto& [in, out] : cases) {
    auto q = Quantity::Parse(in);
    ASSERT_TRUE(q.has_value()) << in << ": " << q.error().Text();
    // The text is no key for equality: "1000" is written as 1k while "1e3" keeps its spelling,
    // though both are one thousand.
    EXPECT_EQ(q->String(), out) << in;
  }
  EXPECT_EQ(Quantity{}.String(), "0");
}

TEST(QuantityTest, RejectsMalformedText) {
  // The first message covers characters that cannot occur in a quantity, such as a blank or the b
  // in "1Kb"; the second covers permitted characters that form no known suffix, such as "iK" or an
  // exponent without digits. "--1" gets the suffix message although it does not match the quoted
  // pattern, so the cases below, not the pattern, settle which message is due.
  const std::string regex =
      "quantities must match the regular expression "
      "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
  const std::string suffix = "unable to parse quantity's suffix";
  const std::pair<std::string_view, std::string> cases[] = {
      {"", regex},     {"abc", regex},   {"1.5.5", regex}, {"1 Gi", regex}, {" 1", regex},
      {"1Gi ", regex}, {"1Gi5", suffix}, {"1iK", suffix},  {"1e", suffix},  {"1ee5", suffix},
      {"--1", suffix}, {"1e+", suffix},  {"1Kb", regex},
  };
  for (const auto& [in, err] : cases) {
    auto q = Quantity::Parse(in);
    ASSERT_FALSE(q.has_value()) << in << " gave " << q->String();
    EXPECT_EQ(q.error().Text(), err) << in;
  }
}

TEST(QuantityTest, WrittenFormReadsBackToItself) {
  // The inputs are ones that rewriting, rounding or capping could disturb, plus one kept as
  // spelled.
  for (std::string_view in : {"1000m", "1.5Gi", "0.5Ki", "1e100", "5e-1", "1.1Ki", "8Ei",
                              "12345678901234567890", "-0.1n", "1000E", "1.500k"}) {
    auto once = Quantity::Parse(in);
    ASSERT_TRUE(once.has_value()) << in;
    auto twice = Quantity::Parse(once->String());
    ASSERT_TRUE(twice.has_value()) << once->String();
    // Compares the second writing with the first, not with the input, which may differ: 1e100
    // becomes 10e99 and must then stay 10e99. Rounding and capping must not move the value a
    // second time either.
    EXPECT_EQ(twice->String(), once->String()) << in;
  }
}

}  // namespace
}  // namespace pkg::resources
