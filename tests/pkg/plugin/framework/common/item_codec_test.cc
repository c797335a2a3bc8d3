/*
 * Pins how JSON text from the host becomes items, backups and restores, and how items are written
 * back as JSON. Decoding either yields a value or an error whose exact wording is compared, since
 * the texts follow those of Go's JSON package. Items must have a kind and keep integers exact,
 * while backups and restores also accept null and keep the whole document beside any fields read
 * from it. The encoding tests mostly decode first, so they cover the round trip as well.
 */
#include "pkg/plugin/framework/common/item_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pkg::plugin::framework::common {
namespace {

TEST(DecodeItem, KeepsIntegersExactAndOtherNumbersAsDoubles) {
  // The spelling and the range together decide the type. A literal without fraction or exponent
  // stays an integer if it fits int64, so 7 does. 1.0 and 1e3 become doubles although their values
  // are whole, and c is one above the largest int64, 9223372036854775807.
  auto item = DecodeItem(
      R"({"kind":"Thing","a":9007199254740993,"b":-9223372036854775808,"c":9223372036854775808,)"
      R"("d":1.0,"e":1e3,"f":7})");
  ASSERT_TRUE(item) << item.error().Text();
  // 2^53+1 is not representable as a double: only an int64 keeps it.
  ASSERT_TRUE(item->at("a").is_int64());
  EXPECT_EQ(item->at("a").get_int64(), 9007199254740993LL);
  ASSERT_TRUE(item->at("b").is_int64());
  // The smallest int64 still fits. Reading the digits as a positive number first and negating
  // afterwards would overflow, because 9223372036854775808 is not an int64.
  EXPECT_EQ(item->at("b").get_int64(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(item->at("c").is_double());  // beyond int64
  EXPECT_TRUE(item->at("d").is_double());
  EXPECT_TRUE(item->at("e").is_double());
  EXPECT_TRUE(item->at("f").is_int64());
}

TEST(DecodeItem, KeepsNumbersADoubleCanHold) {
  // The two ends of the double range are treated differently. The largest finite double is kept as
  // it is, and 1e-400, too small for even a subnormal, becomes 0.0 instead of an error. Only
  // overflow makes an item fail.
  auto item = DecodeItem(R"({"kind":"X","max":1.7976931348623157e308,"tiny":1e-400})");
  ASSERT_TRUE(item) << item.error().Text();
  EXPECT_EQ(item->at("max").get_double(), std::numeric_limits<double>::max());
  EXPECT_EQ(item->at("tiny").get_double(), 0.0);
}

// One row of the error tables: the name becomes part of the test name, input is the text to
// decode, and error is the complete message expected. The item and the backup tables share it.
struct DecodeErrorCase {
  std::string name;
  std::string input;
  std::string error;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it when it prints a
// parameter, so a failure shows the case name instead of a dump of the struct.
void PrintTo(const DecodeErrorCase& c, std::ostream* os) { *os << c.name; }

class DecodeItemErrors : public testing::TestWithParam<DecodeErrorCase> {};

TEST_P(DecodeItemErrors, FailWithTheHostsText) {
  auto item = DecodeItem(GetParam().input);
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().Text(), GetParam().error);
  // The service decides where the stack starts.
  EXPECT_FALSE(item.error().HasStack());
}

// The rows also fix which error wins when several apply. A top-level value of the wrong type comes
// first, so [1e400] reports the array. Next comes a number beyond the double range, even with no
// kind present, and last the missing kind, which quotes the input with its spacing unchanged.
// Among several such numbers the first in the text is named: 2e999 under b, not 1e999 under a. A
// later duplicate key does not hide one. Row names must be unique and alphanumeric because they
// end up in test names.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeItemErrors,
    testing::Values(
        DecodeErrorCase{"Empty", "", "unexpected end of JSON input"},
        DecodeErrorCase{"EmptyObject", "{}", "Object 'Kind' is missing in '{}'"},
        DecodeErrorCase{"NoKind", R"({"apiVersion":"v1", "metadata":{}})",
                        R"(Object 'Kind' is missing in '{"apiVersion":"v1", "metadata":{}}')"},
        DecodeErrorCase{"EmptyKind", R"({"kind":""})",
                        R"(Object 'Kind' is missing in '{"kind":""}')"},
        DecodeErrorCase{"KindNotString", R"({"kind":7})",
                        R"(Object 'Kind' is missing in '{"kind":7}')"},
        DecodeErrorCase{"TwoSlashes", R"({"kind":"App","apiVersion":"a/b/c"})",
                        R"(Object 'Kind' is missing in '{"kind":"App","apiVersion":"a/b/c"}')"},
        DecodeErrorCase{"Null", "null", "Object 'Kind' is missing in 'null'"},
        DecodeErrorCase{
            "Array", "[1]",
            "json: cannot unmarshal array into Go value of type map[string]interface {}"},
        DecodeErrorCase{
            "String", R"("x")",
            "json: cannot unmarshal string into Go value of type map[string]interface {}"},
        DecodeErrorCase{"Truncated", R"({"kind":"App")", "unexpected end of JSON input"},
        // A number too large for a double fails the item wherever it is, and
        // the error names it as written.
        DecodeErrorCase{"OutOfRangeNumber",
                        R"({"kind":"Namespace","metadata":{"name":"a","generation":1e400}})",
                        "json: cannot unmarshal number 1e400 into Go value of type float64"},
        DecodeErrorCase{"OutOfRangeNumberNobodyReads",
                        R"({"kind":"X","spec":{"list":[1,{"v":-2.5E+308}]}})",
                        "json: cannot unmarshal number -2.5E+308 into Go value of type float64"},
        DecodeErrorCase{"OutOfRangeIntegerLiteral",
                        R"({"kind":"X","n":)" + std::string(310, '9') + "}",
                        "json: cannot unmarshal number " + std::string(310, '9') +
                            " into Go value of type float64"},
        DecodeErrorCase{"FirstOfSeveralOutOfRange", R"({"kind":"X","b":2e999,"a":1e999})",
                        "json: cannot unmarshal number 2e999 into Go value of type float64"},
        DecodeErrorCase{"OutOfRangeReplacedByADuplicateKey", R"({"kind":"X","n":1e400,"n":1})",
                        "json: cannot unmarshal number 1e400 into Go value of type float64"},
        DecodeErrorCase{"OutOfRangeBeforeMissingKind", R"({"n":1e400})",
                        "json: cannot unmarshal number 1e400 into Go value of type float64"},
        DecodeErrorCase{
            "OutOfRangeInsideANonObject", "[1e400]",
            "json: cannot unmarshal array into Go value of type map[string]interface {}"}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeItem, MalformedTextIsTheReadersSyntaxError) {
  // Only the start of the message is compared, so the wording that follows the offending character
  // may change without failing this test.
  auto item = DecodeItem(R"({"kind":x})");
  ASSERT_FALSE(item);
  EXPECT_TRUE(item.error().Text().starts_with("invalid character 'x'")) << item.error().Text();
}

// Counterpart to the TwoSlashes row above: a group and a version separated by one slash pass, as
// does a bare version. An apiVersion that is a number is accepted too, whereas a kind that is a
// number counts as missing.
TEST(DecodeItem, AcceptsOneSlashAndNonStringApiVersion) {
  for (const char* in :
       {R"({"kind":"App","apiVersion":"kappctrl.k14s.io/v1alpha1"})",
        R"({"kind":"Namespace","apiVersion":"v1"})", R"({"kind":"X","apiVersion":3})"}) {
    auto item = DecodeItem(in);
    EXPECT_TRUE(item) << in << ": " << item.error().Text();
  }
}

TEST(DecodeBackup, ReadsNamespaceListsAndKeepsTheDocument) {
  // The field somethingNew and the status are not among the lists checked here, and their presence
  // must not make decoding fail. Patterns such as a* are kept as written and not expanded.
  auto b = DecodeBackup(
      R"({"apiVersion":"orvanta.io/v1","kind":"Backup","metadata":{"name":"b1"},)"
      R"("spec":{"includedNamespaces":["a*","b"],"excludedNamespaces":["kube-*"],"ttl":"720h0m0s",)"
      R"("somethingNew":{"x":1}},"status":{"phase":"InProgress"}})");
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->includedNamespaces, (std::vector<std::string>{"a*", "b"}));
  EXPECT_EQ(b->excludedNamespaces, (std::vector<std::string>{"kube-*"}));
  ASSERT_TRUE(b->raw.is_object());
  EXPECT_EQ(b->raw.at("metadata").at("name").as_string(), "b1");
}

TEST(DecodeBackup, NullAndEmptyObjectAreEmptyRecords) {
  // Null is accepted at each level: the document, the spec and the list itself. All of them give
  // the same empty lists as an object with no fields.
  for (const char* in :
       {"null", "{}", R"({"spec":null})", R"({"spec":{"includedNamespaces":null}})"}) {
    auto b = DecodeBackup(in);
    ASSERT_TRUE(b) << in << ": " << b.error().Text();
    EXPECT_TRUE(b->includedNamespaces.empty()) << in;
    EXPECT_TRUE(b->excludedNamespaces.empty()) << in;
  }
}

// Go's JSON decoder matches struct fields regardless of case, and the backup reader does the same,
// so Spec and IncludedNamespaces fill the usual list.
TEST(DecodeBackup, MatchesKeysWithoutRegardToCase) {
  auto b = DecodeBackup(R"({"Spec":{"IncludedNamespaces":["x"]}})");
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->includedNamespaces, (std::vector<std::string>{"x"}));
}

// A separate fixture type with the same parameter, so that the backup table runs against
// DecodeBackup and not against the item test.
class DecodeBackupErrors : public testing::TestWithParam<DecodeErrorCase> {};

TEST_P(DecodeBackupErrors, FailWithTheReadersText) {
  auto b = DecodeBackup(GetParam().input);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), GetParam().error);
}

// The message names the field path and the type wanted at the point of the mismatch. A string in
// place of the list reports []string, while the number 1 inside the list reports string, the type
// of an element. A wrong top-level value has no path and names v1.Backup itself.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeBackupErrors,
    testing::Values(
        DecodeErrorCase{"Empty", "", "unexpected end of JSON input"},
        DecodeErrorCase{"ListIsString", R"({"spec":{"includedNamespaces":"ns1"}})",
                        "json: cannot unmarshal string into Go struct field "
                        "BackupSpec.spec.includedNamespaces of type []string"},
        DecodeErrorCase{"ElementIsNumber", R"({"spec":{"excludedNamespaces":["a",1]}})",
                        "json: cannot unmarshal number into Go struct field "
                        "BackupSpec.spec.excludedNamespaces of type string"},
        DecodeErrorCase{
            "SpecIsArray", R"({"spec":[]})",
            "json: cannot unmarshal array into Go struct field Backup.spec of type v1.BackupSpec"},
        DecodeErrorCase{"TopIsNumber", "5",
                        "json: cannot unmarshal number into Go value of type v1.Backup"}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeRestore, KeepsTheDocumentAndAcceptsNull) {
  auto r = DecodeRestore(R"({"spec":{"backupName":"b1"}})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->raw.at("spec").at("backupName").as_string(), "b1");
  // Null is a valid restore whose raw document is null, so callers cannot assume that raw is an
  // object after a successful decode.
  auto n = DecodeRestore("null");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_TRUE(n->raw.is_null());
}

TEST(DecodeRestore, RefusesEmptyMalformedAndNonObjects) {
  auto empty = DecodeRestore("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "unexpected end of JSON input");
  // For malformed text only the refusal is checked, not the wording.
  EXPECT_FALSE(DecodeRestore("{,}"));
  auto arr = DecodeRestore("[]");
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().Text(), "json: cannot unmarshal array into Go value of type v1.Restore");
}

TEST(EncodeItem, CompactSortedAtEveryLevelWithHtmlEscapes) {
  auto item = DecodeItem(
      R"({ "kind" : "App", "metadata": {"name":"a<b>&c", "annotations": {"z":"1","a":"2"}},)"
      R"( "apiVersion":"v1", "big": 9007199254740993, "list":[{"y":1,"x":2}], "B": true })");
  ASSERT_TRUE(item) << item.error().Text();
  auto out = EncodeItem(std::move(*item));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(
      *out,
      R"({"B":true,"apiVersion":"v1","big":9007199254740993,"kind":"App","list":[{"x":2,"y":1}],)"
      R"("metadata":{"annotations":{"a":"2","z":"1"},"name":"a\u003cb\u003e\u0026c"}})");
}

TEST(EncodeItem, RoundTripsControlCharactersAndUnicode) {
  auto item = DecodeItem(R"({"kind":"K","s":"tab\tnl\n\u0001 \u2028 é /"})");
  ASSERT_TRUE(item) << item.error().Text();
  auto out = EncodeItem(std::move(*item));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "{\"kind\":\"K\",\"s\":\"tab\\tnl\\n\\u0001 \\u2028 \xc3\xa9 /\"}");
}

TEST(EncodeItem, RefusesNonFiniteNumbers) {
  // JSON has no spelling for these values and DecodeItem refuses numbers out of range, so the
  // items are built by hand. The second one hides the infinity in a nested array, which shows that
  // the check reaches below the top level.
  orvanta::Item item{{"kind", "K"}, {"n", std::nan("")}};
  auto out = EncodeItem(item);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "json: unsupported value: NaN");
  orvanta::Item inf{{"kind", "K"}, {"nested", boost::json::array{-INFINITY}}};
  auto out2 = EncodeItem(inf);
  ASSERT_FALSE(out2);
  EXPECT_EQ(out2.error().Text(), "json: unsupported value: -Inf");
}

}  // namespace
}  // namespace pkg::plugin::framework::common
