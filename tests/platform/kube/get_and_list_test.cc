// An object reads the same whether it comes alone (json::Parse, as a Get
// decodes it) or as an item of a streamed list (ListDecoder), however the
// list's bytes are split: the number rule case by case, and every App of the
// fuzz corpora.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/json/json.h"
#include "platform/json/tree_builder.h"
#include "platform/kube/list_decoder.h"
#include "tests/support/env.h"

namespace platform::kube {
namespace {

namespace bj = boost::json;

// Equal as values, kinds and bits alike (a double's sign, a NaN's payload),
// and an out-of-range number with the same spelling.
::testing::AssertionResult Same(const bj::value& a, const bj::value& b, const std::string& at) {
  if (a.kind() != b.kind()) {
    return ::testing::AssertionFailure()
           << at << ": " << json::KindName(a) << " " << json::Write(a) << " against "
           << json::KindName(b) << " " << json::Write(b);
  }
  switch (a.kind()) {
    case bj::kind::double_:
      if (std::bit_cast<uint64_t>(a.get_double()) != std::bit_cast<uint64_t>(b.get_double()) ||
          json::NumberText(a) != json::NumberText(b)) {
        return ::testing::AssertionFailure()
               << at << ": " << json::NumberText(a) << " against " << json::NumberText(b);
      }
      return ::testing::AssertionSuccess();
    case bj::kind::object: {
      const auto& ao = a.get_object();
      const auto& bo = b.get_object();
      if (ao.size() != bo.size()) return ::testing::AssertionFailure() << at << ": sizes differ";
      auto bi = bo.begin();
      for (const auto& kv : ao) {
        if (kv.key() != bi->key()) {
          return ::testing::AssertionFailure()
                 << at << ": key " << kv.key() << " against " << bi->key();
        }
        auto r = Same(kv.value(), bi->value(), at + "/" + std::string(kv.key()));
        if (!r) return r;
        ++bi;
      }
      return ::testing::AssertionSuccess();
    }
    case bj::kind::array: {
      const auto& aa = a.get_array();
      const auto& ba = b.get_array();
      if (aa.size() != ba.size()) return ::testing::AssertionFailure() << at << ": sizes differ";
      for (size_t i = 0; i < aa.size(); ++i) {
        auto r = Same(aa[i], ba[i], at + "/" + std::to_string(i));
        if (!r) return r;
      }
      return ::testing::AssertionSuccess();
    }
    default:
      if (a != b) {
        return ::testing::AssertionFailure()
               << at << ": " << json::Write(a) << " against " << json::Write(b);
      }
      return ::testing::AssertionSuccess();
  }
}

// What a Get makes of the object's text, checked against what a list makes
// of it as its only item, fed whole and in chunks of each size. The check
// runs inside the list's callback, while the item (and the spellings of its
// out-of-range numbers) live.
void ExpectGetAndListAgree(const std::string& text) {
  auto got = json::ParseObject(text);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const bj::value get(std::move(*got));
  const std::string body = R"({"kind":"AppList","items":[)" + text + "]}";
  for (size_t chunk : {body.size(), size_t(1), size_t(7), size_t(64)}) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    int items = 0;
    ListDecoder d(
        [&](const bj::object& item) -> errors::Status {
          ++items;
          EXPECT_TRUE(Same(get, bj::value(item, item.storage()), ""));
          return {};
        },
        "kappctrl.k14s.io/v1alpha1", "App");
    for (size_t at = 0; at < body.size(); at += chunk) {
      auto st = d.Write(std::string_view(body).substr(at, chunk));
      ASSERT_TRUE(st.has_value()) << st.error().Text();
    }
    auto st = d.Finish();
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(items, 1);
  }
}

TEST(GetAndListTest, NumbersFollowOneRule) {
  struct Case {
    std::string text;
    bj::kind kind;
    std::string shown;  // NumberText of the value
  };
  const std::string big = "1" + std::string(400, '0');
  const Case cases[] = {
      // Written without a point or exponent and within int64: an integer.
      {"0", bj::kind::int64, "0"},
      {"-0", bj::kind::int64, "0"},
      {"9223372036854775807", bj::kind::int64, "9223372036854775807"},
      {"-9223372036854775808", bj::kind::int64, "-9223372036854775808"},
      // Beyond int64, with a point or an exponent: the nearest double.
      {"9223372036854775808", bj::kind::double_, "9223372036854775808"},
      {"18446744073709551615", bj::kind::double_, "18446744073709551616"},
      {"-9223372036854775809", bj::kind::double_, "-9223372036854775808"},
      {"123456789012345678901234567890", bj::kind::double_, "1.2345678901234568e+29"},
      {"-0.0", bj::kind::double_, "-0"},
      {"-0e5", bj::kind::double_, "-0"},
      {"1.0", bj::kind::double_, "1"},
      {"1e2", bj::kind::double_, "100"},
      {"1E+2", bj::kind::double_, "100"},
      {"0.1", bj::kind::double_, "0.1"},
      {"1.7976931348623157e308", bj::kind::double_, "1.7976931348623157e+308"},
      // Subnormals, where Boost 1.81 alone may miss the nearest double.
      {"2.2250738585072011e-308", bj::kind::double_, "2.225073858507201e-308"},
      {"4.9406564584124654e-324", bj::kind::double_, "5e-324"},
      {"2.4703282292062328e-324", bj::kind::double_, "5e-324"},
      {"1.23456789012345678e-310", bj::kind::double_, "1.23456789012346e-310"},
      // Too small for a double: zero.
      {"1e-400", bj::kind::double_, "0"},
      // Too large: kept with its spelling.
      {"1e400", bj::kind::double_, "1e400"},
      {"-1E+400", bj::kind::double_, "-1E+400"},
      {"1.7976931348623159e308", bj::kind::double_, "1.7976931348623159e308"},
      {big, bj::kind::double_, big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto v = json::Parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(v->kind(), c.kind);
    EXPECT_EQ(json::NumberText(*v), c.shown);
    // The nearest double, as the standard reader (correctly rounded) has it.
    if (double want;
        v->is_double() &&
        std::from_chars(c.text.data(), c.text.data() + c.text.size(), want).ec == std::errc()) {
      EXPECT_EQ(std::bit_cast<uint64_t>(v->get_double()), std::bit_cast<uint64_t>(want));
    }
    // The same number in an object, at the top and nested, and twice in one
    // array so that the second out-of-range spelling has its own place.
    ExpectGetAndListAgree(R"({"kind":"App","n":)" + c.text + R"(,"m":{"a":[)" + c.text + "," +
                          c.text + "]}}");
  }
}

// The text of every complete JSON object in `data` that names its kind or
// version (a list item without either is given the list's), at any depth
// (items inside lists too), as it is spelled there.
std::vector<std::string> ObjectsIn(std::string_view data) {
  std::vector<std::string> objects;
  for (size_t i = data.find('{'); i != std::string_view::npos; i = data.find('{', i + 1)) {
    bj::parser p(bj::storage_ptr(), json::ReaderOptions());
    bj::error_code ec;
    const size_t n = p.write_some(data.data() + i, data.size() - i, ec);
    if (ec) continue;
    const bj::value v = p.release();
    if (v.as_object().contains("kind") || v.as_object().contains("apiVersion")) {
      objects.emplace_back(data.substr(i, n));
    }
  }
  return objects;
}

// Every App of the corpora, and every other object with a kind or version.
TEST(GetAndListTest, EveryObjectOfTheFuzzCorporaReadsTheSameBothWays) {
  const std::filesystem::path corpora = testsupport::SourcePath("fuzz/corpus");
  ASSERT_TRUE(std::filesystem::is_directory(corpora)) << corpora;
  size_t objects = 0, apps = 0, files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(corpora)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::vector<std::string> found = ObjectsIn(ss.str());
    if (!found.empty()) ++files;
    for (const auto& text : found) {
      SCOPED_TRACE(e.path().string() + ": " + text.substr(0, 80));
      ExpectGetAndListAgree(text);
      ++objects;
      const auto object = json::ParseObject(text);
      const auto* kind = object->if_contains("kind");
      if (kind && *kind == "App") ++apps;
    }
  }
  // Apps alone, in lists, cut short and among bad bytes; and the other kinds
  // the system reads, with numbers of every sort.
  EXPECT_GE(apps, 9u);
  EXPECT_GE(objects, 50u);
  EXPECT_GE(files, 30u);
  std::printf("%zu objects (%zu Apps) in %zu files\n", objects, apps, files);
}

}  // namespace
}  // namespace platform::kube
