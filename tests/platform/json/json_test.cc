#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

namespace platform::json {
namespace {

TEST(JsonTest, NumbersKeepIntegersExact) {
  struct Case {
    std::string in;
    boost::json::kind kind;
  };
  std::vector<Case> cases = {
      {"9223372036854775807", boost::json::kind::int64},
      {"-9223372036854775808", boost::json::kind::int64},
      {"9223372036854775808", boost::json::kind::double_},
      {"18446744073709551616", boost::json::kind::double_},
      {"1.0", boost::json::kind::double_},
      {"1e2", boost::json::kind::double_},
      {"0", boost::json::kind::int64},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(v->kind(), c.kind) << c.in;
  }
  auto nested = Parse(R"({"a":[9223372036854775808]})");
  ASSERT_TRUE(nested);
  EXPECT_TRUE(nested->at("a").at(0).is_double());
}

// A double reads as the nearest one (as Go reads it), so what Write prints
// reads back as the same double: an item goes through the plugin unchanged.
TEST(JsonTest, DoublesReadAsTheNearestAndRoundTrip) {
  for (const std::string in :
       {"192233723333300000066791843695005695", "1.9223372333329998e+35", "0.1",
        "2.2250738585072014e-308", "1.7976931348623157e308", "9007199254740993.0",
        "-4.9406564584124654e-324", "123456789012345678901234567890"}) {
    SCOPED_TRACE(in);
    double want = 0;
    ASSERT_EQ(std::from_chars(in.data(), in.data() + in.size(), want).ec, std::errc());
    auto v = Parse(in);
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(v->is_double());
    EXPECT_EQ(std::bit_cast<uint64_t>(v->get_double()), std::bit_cast<uint64_t>(want));
    const std::string written = Write(*v);
    auto back = Parse(written);
    ASSERT_TRUE(back.has_value()) << written;
    EXPECT_EQ(back->to_number<double>(), want) << written;
    EXPECT_EQ(Write(*back), written);
  }
  // A negative zero double keeps its sign and is written as Go writes it,
  // "-0". That text has no point or exponent, so it reads back as the
  // integer 0, as Go's decoder reads it too; from there it stays "0".
  for (const std::string in : {"-0.0", "-0e5"}) {
    auto v = Parse("[" + in + "]");
    ASSERT_TRUE(v.has_value()) << in;
    ASSERT_TRUE(v->at(0).is_double()) << in;
    EXPECT_TRUE(std::signbit(v->at(0).get_double())) << in;
    EXPECT_EQ(Write(*v), "[-0]") << in;
    auto again = Parse(Write(*v));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(Write(*again), "[0]") << in;
  }
  EXPECT_TRUE(Parse("-0")->is_int64());
  EXPECT_EQ(Write(*Parse("[-0]")), "[0]");
  EXPECT_EQ(Write(*Parse("[0]")), "[0]");
  EXPECT_TRUE(Parse("0")->is_int64());
}

// Numbers a double cannot hold are read, not refused, and keep their
// spelling for the errors of whoever reads them as numbers.
TEST(JsonTest, OutOfRangeNumbersKeepTheirSpelling) {
  struct Case {
    std::string in;
    std::string pointer;  // the number read by NumberText
    std::string text;     // what NumberText gives for it
    std::optional<std::string> first;
  };
  const Case cases[] = {
      {R"({"a":1e400})", "/a", "1e400", "1e400"},
      {R"({"a":-1E+400})", "/a", "-1E+400", "-1E+400"},
      {R"({"a":1.7976931348623159e308})", "/a", "1.7976931348623159e308", "1.7976931348623159e308"},
      {"{\"a\":1" + std::string(400, '0') + "}", "/a", "1" + std::string(400, '0'),
       "1" + std::string(400, '0')},
      {R"({"a":[1,2e400,{"b":-3e999}]})", "/a/2/b", "-3e999", "2e400"},
      // A later duplicate key wins the tree; the first spelling is still the
      // first the document holds.
      {R"({"a":1e400,"a":2e400})", "/a", "2e400", "1e400"},
      {R"({"a":1e400,"a":7})", "/a", "7", "1e400"},
      // In range, or only too small: ordinary doubles.
      {R"({"a":1.7976931348623157e308})", "/a", "1.7976931348623157e+308", std::nullopt},
      {R"({"a":1e-400})", "/a", "0", std::nullopt},
      {R"({"a":1.5})", "/a", "1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 60));
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << v.error().Text();
    boost::system::error_code ec;
    const Value* n = v->find_pointer(c.pointer, ec);
    ASSERT_NE(n, nullptr) << ec.message();
    EXPECT_EQ(NumberText(*n), c.text);
    EXPECT_EQ(FirstOutOfRangeNumber(*v), c.first);
    EXPECT_EQ(FirstOutOfRangeNumber(*n), c.first);
  }
}

TEST(JsonTest, OutOfRangeSpellingSurvivesCopiesInTheSameMemoryOnly) {
  auto v = Parse(R"({"n":[-1e400]})");
  ASSERT_TRUE(v);
  Value same(*v);  // a copy shares the parsed tree's memory
  EXPECT_EQ(NumberText(same.at("n").at(0)), "-1e400");
  Value elsewhere(*v, boost::json::make_shared_resource<boost::json::monotonic_resource>());
  EXPECT_EQ(NumberText(elsewhere.at("n").at(0)), "-Inf");
  EXPECT_EQ(FirstOutOfRangeNumber(elsewhere), std::nullopt);
  // The writer has no spelling for it either.
  EXPECT_EQ(Write(*v), R"({"n":[null]})");
}

TEST(JsonTest, SyntaxErrors) {
  struct Case {
    std::string in, prefix;
  };
  std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"{\"a\" 1}", "invalid character '1'"},
      {"x", "invalid character 'x'"},
      {"{} {}", "invalid character '{' after top-level value"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().Text().rfind(c.prefix, 0), 0u) << c.in << " -> " << v.error().Text();
  }
}

TEST(JsonTest, DeepNestingAndDuplicateKeys) {
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  EXPECT_TRUE(Parse(deep).has_value());
  auto dup = Parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(Write(*dup), R"({"a":2})");
}

TEST(JsonTest, CanonicalWriter) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {R"({ "b": 1, "a": {"d": [1, 2.5, "x"], "c": null}, "B": true })",
       R"({"B":true,"a":{"c":null,"d":[1,2.5,"x"]},"b":1})"},
      {R"(["<a href=\"x\">&</a>"])", R"(["\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"])"},
      {R"(["\b\f\n\r\t\u0001\u007f/"])", "[\"\\u0008\\u000c\\n\\r\\t\\u0001\x7f/\"]"},
      {R"(["\u2028\u2029é"])", R"(["\u2028\u2029é"])"},
      {"[1e21, 1e20, 0.000001, 0.0000001, -2.5e-10, 100.0]",
       "[1e+21,100000000000000000000,0.000001,1e-7,-2.5e-10,100]"},
      {R"({"é":1,"z":2,"Z":3})", R"({"Z":3,"z":2,"é":1})"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(Write(*v), c.want) << c.in;
  }
  std::string out;
  WriteString(out, std::string("a\xff"
                               "b",
                               3));
  EXPECT_EQ(out, "\"a\\ufffdb\"");
}

}  // namespace
}  // namespace platform::json
