#include "platform/json/json.h"

#include <gtest/gtest.h>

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
  WriteString(out, std::string("a\xff" "b", 3));
  EXPECT_EQ(out, "\"a\\ufffdb\"");
}

}  // namespace
}  // namespace platform::json
