// The streaming list decoder: items come out whole and in order however the
// bytes are split, and every malformed or cut-off body is an error.
#include "platform/kube/list_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <memory>

#include "platform/json/json.h"

namespace platform::kube {
namespace {

using ::testing::HasSubstr;

// Items with the awkward parts: escapes, unicode, numbers of every kind, a
// nested "items" key, duplicate keys, and a top-level key before "items".
const std::string kList =
    R"( {"apiVersion":"kappctrl.k14s.io/v1alpha1","metadata":{"items":"not these"},"items":[
  {"apiVersion":"kappctrl.k14s.io/v1alpha1","kind":"App","metadata":{"name":"a","namespace":"n\"s\\1"},
   "status":{"deploy":{"stdout":"line\nline \u00e9 \ud83d\ude00","exitCode":0}},"spec":{"items":[1,2,{"x":[]}]}},
  {"metadata":{"name":"b"},"n":[-9223372036854775808,9223372036854775807,18446744073709551615,1.5,1e3,-0.0],
   "t":true,"f":false,"z":null,"d":1,"d":2},
  {"kind":"Only","metadata":{"name":"c"}}
 ],"kind":"AppList"} )";

struct Collected {
  std::vector<std::string> items;  // canonical JSON
  errors::Status status;
};

Collected Decode(const std::vector<std::string_view>& chunks) {
  Collected c;
  ListDecoder d(
      [&](const boost::json::object& o) -> errors::Status {
        c.items.push_back(json::Write(o));
        return {};
      },
      "kappctrl.k14s.io/v1alpha1", "App");
  for (auto ch : chunks) {
    c.status = d.Write(ch);
    if (!c.status) return c;
  }
  c.status = d.Finish();
  return c;
}

TEST(ListDecoder, ItemsInOrderWithTheSystemsNumberRules) {
  auto c = Decode({kList});
  ASSERT_TRUE(c.status.has_value()) << c.status.error().Text();
  ASSERT_EQ(c.items.size(), 3u);
  // Each item equals what the system's JSON reader makes of it alone, except
  // that the second gets the list's kind and version filled in.
  EXPECT_EQ(
      c.items[0],
      json::Write(*json::Parse(
          R"({"apiVersion":"kappctrl.k14s.io/v1alpha1","kind":"App","metadata":{"name":"a","namespace":"n\"s\\1"},
   "status":{"deploy":{"stdout":"line\nline \u00e9 \ud83d\ude00","exitCode":0}},"spec":{"items":[1,2,{"x":[]}]}})")));
  EXPECT_EQ(
      c.items[1],
      R"({"apiVersion":"kappctrl.k14s.io/v1alpha1","d":2,"f":false,"kind":"App","metadata":{"name":"b"},)"
      R"("n":[-9223372036854775808,9223372036854775807,18446744073709551616,1.5,1000,-0],"t":true,"z":null})");
  // Only one of the two set: left as it came.
  EXPECT_EQ(c.items[2], R"({"kind":"Only","metadata":{"name":"c"}})");
}

TEST(ListDecoder, EverySplitGivesTheSameItems) {
  auto whole = Decode({kList});
  ASSERT_TRUE(whole.status.has_value());
  for (size_t i = 0; i <= kList.size(); ++i) {
    std::string_view v(kList);
    auto c = Decode({v.substr(0, i), v.substr(i)});
    ASSERT_TRUE(c.status.has_value()) << "split at " << i << ": " << c.status.error().Text();
    ASSERT_EQ(c.items, whole.items) << "split at " << i;
  }
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < kList.size(); ++i) bytes.push_back(std::string_view(kList).substr(i, 1));
  EXPECT_EQ(Decode(bytes).items, whole.items);
}

// A chunk boundary inside a token (a UTF-8 sequence, a literal, an escape)
// must not move where a bad one is reported: bytes arrive however the
// network splits them.
TEST(ListDecoder, BadTokensAreReportedAtTheSameOffsetHoweverSplit) {
  const std::vector<std::string> bodies = {
      "{\"kin\xc3\xc3\xc3\":1}",  // a lead where a continuation belongs
      R"({"items":[{"a":"ok"},{"b":")"
      "\xf0\x9f"
      "A"
      R"("}]})",  // four-byte lead cut short
      R"({"items":[{"a":"\u00e9)"
      "\xe2\x82\xac"
      "\xe2\x28\xa1"
      R"("}]})",  // good, then bad
      R"({"items":[{"a":1}],"x":")"
      "\xc3",  // ends inside a sequence
      R"({"items":[{"a":1}]} )"
      "\xc3\xa9",  // after the value
      "{\"a\":\"" + std::string(40, '\\') + "\xf3" + std::string(12, '\\') +
          "\"}",  // among escapes
      R"({"items":[{"a":"fet)"
      "\xf1"
      R"(h\ud83d\ude00 and text after it"}]})",  // before an escape
      R"({"items":[{"a": nalizers}]})",          // a literal that is not one
      R"({"items":[{"a":[true,fals,null]}]})",
      R"({"items":[{"a":"\u12G4"}]})",                         // a bad escape
      R"({"items":[{"a":"\uc9tc and more text after it"}]})",  // good digits after the bad one
      R"("A\ud82d\ud82d\)",  // a lead surrogate where a trailing one belongs
      R"({"items":[{"a":"x\udc00 and more text after it"}]})",        // a trailing surrogate first
      R"({"items":[{"a":"x\ud800\u0041 and more text after it"}]})",  // a partner out of range
      R"({"items":[{"a":"x\ud800\u00)",                      // the body ends inside the partner
      R"({"items":[{"a":"x\ud800\uz041 and more text"}]})",  // a bad digit in the partner
      R"("68\uc9fetch\ud83d\u\uc9fetch and more text after it")",  // a bad digit that looks like an
                                                                   // escape
      R"({"items":[{"a":"\\u\uZ041 and more text after it"}]})",   // an escaped backslash, then "u"
                                                                   // as text
      // Backslash runs longer than what the decoder keeps of earlier chunks:
      // odd, so the "u" starts an escape; even, so it is text.
      R"({"items":[{"a":")" + std::string(31, '\\') + R"(uc9tc and more text after it"}]})",
      R"({"items":[{"a":")" + std::string(30, '\\') + R"(u\uZ041 and more text after it"}]})",
      // Bad literals among bytes that are not ASCII, outside any string.
      "ff-\xe8 ff-\xe8 f\xc3 f\xe8 f\xc3\xe8 ff-\xe8 f f\xc3"
      "f-\xe8 f\xc3 f\xe8 f\xc3\xe8 ff-\xe8 f f\xc3"
      "-\xe8 ff-\xe8 ff-\xe8 f\xc3 f\xe8 f\xc3\xe8 ff-\xe8 f f\xc3 f ",
      // A control character after literal-like text inside a string, also
      // after an escaped quote: reported where it is.
      "{\"items\":[{\"a\":\" t\x01\"}]}",
      "{\"items\":[{\"a\":\"q\\\\\\\" fa\x01\"}]}",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(::testing::PrintToString(body));
    const auto whole = Decode({body});
    ASSERT_FALSE(whole.status.has_value());
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < body.size(); ++i) bytes.push_back(std::string_view(body).substr(i, 1));
    auto one = Decode(bytes);
    ASSERT_FALSE(one.status.has_value());
    EXPECT_EQ(one.status.error().Text(), whole.status.error().Text()) << "byte by byte";
    EXPECT_EQ(one.items, whole.items);
    for (size_t i = 0; i <= body.size(); ++i) {
      const std::string_view v(body);
      auto c = Decode({v.substr(0, i), v.substr(i)});
      ASSERT_FALSE(c.status.has_value()) << "split at " << i;
      EXPECT_EQ(c.status.error().Text(), whole.status.error().Text()) << "split at " << i;
      EXPECT_EQ(c.items, whole.items) << "split at " << i;
    }
  }
  // Good tokens cut anywhere still decode to the same item.
  const std::string good =
      R"({"items":[{"a":"é€😀","b":[null,true,false],"c":"\\\u00e9\ud83d\ude00"}]})";
  const auto want = Decode({good});
  ASSERT_TRUE(want.status.has_value());
  for (size_t i = 0; i <= good.size(); ++i) {
    const std::string_view v(good);
    auto c = Decode({v.substr(0, i), v.substr(i)});
    ASSERT_TRUE(c.status.has_value()) << "split at " << i << ": " << c.status.error().Text();
    EXPECT_EQ(c.items, want.items);
  }
}

TEST(ListDecoder, EmptyAndNullItems) {
  for (const char* body :
       {R"({"items":[]})", R"({"items":null,"kind":"AppList"})", R"({"kind":"AppList"})"}) {
    auto c = Decode({body});
    EXPECT_TRUE(c.status.has_value()) << body;
    EXPECT_TRUE(c.items.empty()) << body;
  }
}

TEST(ListDecoder, MalformedBodiesFail) {
  struct Case {
    std::string body;
    std::string want;
    size_t itemsBefore;
  };
  std::vector<Case> cases = {
      {R"({"items":[{"a":1},{"b":)", "unexpected end of JSON input", 1},
      {R"({"items":[{"a":1}])", "unexpected end of JSON input", 1},
      {R"({"items":[{"a":1}]})"
       " ",
       "", 1},  // trailing space is fine
      {"", "unexpected end of JSON input", 0},
      {R"({"items":[{"a":1},}])", "invalid character '}'", 1},
      {R"({"items":[{"a":1}]} x)", "invalid character 'x' after top-level value (offset 20)", 1},
      {R"({"items":[{"a":1}]}{})", "invalid character '{' after top-level value", 1},
      {R"([{"a":1}])", "json: cannot unmarshal array into Go value of type map[string]interface {}",
       0},
      {R"({"items":"x"})",
       "json: cannot unmarshal string into Go struct field .items of type []json.RawMessage", 0},
      {R"({"items":{"a":1}})", "json: cannot unmarshal object into Go struct field .items", 0},
      {R"({"items":[{"a":1},"s"]})",
       "json: cannot unmarshal string into Go value of type map[string]interface {}", 1},
      {R"({"items":[{"a":1},[1]]})",
       "json: cannot unmarshal array into Go value of type map[string]interface {}", 1},
      {R"({"items":[{"a":1}],"items":[{"b":2}]})", "more than one \"items\" field", 1},
      {R"({"items":[{"a":1}]})"
       "\xff",
       "invalid character '\\xff' after top-level value", 1},
      {R"({"items":[{"a":"bad)"
       "\xc3\x28"
       R"("}]})",
       "invalid character", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = Decode({c.body});
    EXPECT_EQ(got.items.size(), c.itemsBefore);
    if (c.want.empty()) {
      EXPECT_TRUE(got.status.has_value()) << got.status.error().Text();
      continue;
    }
    ASSERT_FALSE(got.status.has_value());
    EXPECT_THAT(got.status.error().Text(), HasSubstr(c.want));
  }
}

TEST(ListDecoder, DeepNestingWithinTheLimit) {
  std::string deep = R"({"items":[{"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}]}";
  auto c = Decode({deep});
  EXPECT_TRUE(c.status.has_value()) << c.status.error().Text();
  EXPECT_EQ(c.items.size(), 1u);
  std::string tooDeep =
      R"({"items":[{"x":)" + std::string(20000, '[') + std::string(20000, ']') + "}]}";
  c = Decode({tooDeep});
  ASSERT_FALSE(c.status.has_value());
  EXPECT_THAT(c.status.error().Text(), HasSubstr("exceeded max depth"));
}

TEST(ListDecoder, CallbackErrorStopsAndComesBackAsIs) {
  int calls = 0;
  ListDecoder d(
      [&](const boost::json::object&) -> errors::Status {
        if (++calls == 2) return std::unexpected(errors::Errorf("stop here"));
        return {};
      },
      "v1", "ConfigMap");
  auto st = d.Write(R"({"items":[{"a":1},{"b":2},{"c":3}]})");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "stop here");
  EXPECT_EQ(calls, 2);
  // Later input and the end are refused with the same error.
  EXPECT_EQ(d.Write("x").error().Text(), "stop here");
  EXPECT_EQ(d.Finish().error().Text(), "stop here");
}

// Inside a string with escapes the parser reads in 4 KB windows; a bad UTF-8
// sequence cut by a window's end is still reported at its lead byte, as when
// it comes whole.
TEST(ListDecoder, BadUTF8AtTheParsersWindowEdge) {
  for (size_t k = 4080; k <= 4100; ++k) {
    const std::string body = R"({"items":[{"a":"\u0041)" + std::string(k, 'x') +
                             "\xde"
                             "9" +
                             R"("}]})";
    SCOPED_TRACE(k);
    const auto whole = Decode({body});
    ASSERT_FALSE(whole.status.has_value());
    EXPECT_THAT(whole.status.error().Text(), HasSubstr("invalid character '\\xde'"));
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < body.size(); ++i) bytes.push_back(std::string_view(body).substr(i, 1));
    auto one = Decode(bytes);
    ASSERT_FALSE(one.status.has_value());
    EXPECT_EQ(one.status.error().Text(), whole.status.error().Text());
  }
}

// Each item is built from scratch: nothing of a large earlier item survives
// into a later one, and a copy kept by the caller stays intact.
TEST(ListDecoder, ItemsDoNotShareState) {
  std::string body = R"({"items":[{"big":")" + std::string(300000, 'x') +
                     R"(","k":1},{"k":2},{"k":3,"big":"y"}]})";
  std::vector<std::string> got;
  // Copies with storage of their own, kept past the call while the decoder
  // reuses the item memory (the first item makes it grow).
  std::vector<boost::json::object> kept;
  ListDecoder d(
      [&](const boost::json::object& o) -> errors::Status {
        got.push_back(json::Write(o));
        kept.emplace_back(o, boost::json::storage_ptr());
        return {};
      },
      "v1", "ConfigMap");
  for (size_t i = 0; i < body.size(); i += 4096)
    ASSERT_TRUE(d.Write(std::string_view(body).substr(i, 4096)));
  ASSERT_TRUE(d.Finish().has_value());
  ASSERT_EQ(got.size(), 3u);
  ASSERT_EQ(kept.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(json::Write(kept[i]), got[i]);
  EXPECT_EQ(got[1], R"({"apiVersion":"v1","k":2,"kind":"ConfigMap"})");
  EXPECT_EQ(got[2], R"({"apiVersion":"v1","big":"y","k":3,"kind":"ConfigMap"})");
}

// Bytes the heap holds for the program: what malloc has handed out and not
// had back, small blocks and mapped ones.
size_t HeapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The decoder holds one item at a time: while a long list streams through,
// the heap it uses stays near the largest item, not the body; and decoding
// the same body again and again takes nothing more each time.
TEST(ListDecoder, HeapInUseIsBoundedByTheLargestItem) {
  {
    const size_t before = HeapInUse();
    auto probe = std::make_unique<char[]>(1 << 20);
    probe[0] = 1;
    if (HeapInUse() < before + (1 << 20)) {
      GTEST_SKIP() << "malloc's counters do not see this allocator (a sanitizer build)";
    }
  }
  const size_t largest = 100 * 1024;
  std::string body = R"({"kind":"AppList","items":[{"metadata":{"name":"big"},"data":")" +
                     std::string(largest, 'x') + R"("})";
  for (int i = 0; i < 20000; ++i) {
    body +=
        R"(,{"metadata":{"name":"app-)" + std::to_string(i) +
        R"(","namespace":"ns","labels":{"kapp.k14s.io/app":"17092875)" + std::to_string(i) +
        R"("}},"spec":{"serviceAccountName":"sa","fetch":[{"git":{"url":"https://example.com/xé"}}]}})";
  }
  body += "]}";
  ASSERT_GT(body.size(), 3u << 20);

  auto decodeOnce = [&](size_t& peak) {
    const size_t base = HeapInUse();
    uint64_t n = 0;
    ListDecoder d(
        [&](const boost::json::object&) -> errors::Status {
          peak = std::max(peak, HeapInUse() - std::min(base, HeapInUse()));
          ++n;
          return {};
        },
        "kappctrl.k14s.io/v1alpha1", "App");
    // Network-sized pieces: strings and escapes cut everywhere.
    for (size_t i = 0; i < body.size(); i += 1448) {
      ASSERT_TRUE(d.Write(std::string_view(body).substr(i, 1448)).has_value());
    }
    ASSERT_TRUE(d.Finish().has_value());
    EXPECT_EQ(n, 20001u);
  };
  size_t peak = 0;
  decodeOnce(peak);
  RecordProperty("peak_heap_bytes", std::to_string(peak));
  EXPECT_LT(peak, 4 * largest + (256 << 10)) << "for a body of " << body.size() << " bytes";

  const size_t settled = HeapInUse();
  for (int round = 0; round < 10; ++round) {
    size_t ignored = 0;
    decodeOnce(ignored);
  }
  EXPECT_LT(HeapInUse(), settled + (64 << 10))
      << "the heap grew over ten more decodes of the same body";
}

}  // namespace
}  // namespace platform::kube
