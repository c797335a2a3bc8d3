/*
 * Checks the conversions between the plugin structs and their protobuf messages, field by field.
 * Progress records, durations and selectors are converted one way, while resource identifiers go
 * out and back. The cases concentrate on what a plain copy could lose: unset times, the sign of a
 * duration and the order of lists.
 */
#include "pkg/plugin/framework/common/wire_convert.h"

#include <gtest/gtest.h>

namespace pkg::plugin::framework::common {
namespace {

TEST(ToProtoProgress, ZeroTimesAreSentAsYearOne) {
  orvanta::OperationProgress zero;
  generated::OperationProgress out;
  ToProto(zero, &out);
  ASSERT_TRUE(out.has_started());
  ASSERT_TRUE(out.has_updated());
  // Seconds from the Unix epoch back to 0001-01-01T00:00:00Z. A zero time is sent as this value
  // instead of being left out, so the receiver finds both fields present.
  EXPECT_EQ(out.started().seconds(), -62135596800);
  EXPECT_EQ(out.started().nanos(), 0);
  EXPECT_EQ(out.updated().seconds(), -62135596800);
  EXPECT_FALSE(out.completed());
  EXPECT_EQ(out.ncompleted(), 0);
}

TEST(ToProtoProgress, CopiesEveryField) {
  // The initialiser is positional, so reordering the struct's fields would change what is tested.
  // Each numeric value is different, so swapped fields show up, and 999999999 is the largest valid
  // nanosecond part.
  orvanta::OperationProgress p{
      true, "failed", 3, 7, "volumes", "copying", {1700000000, 5}, {1700000100, 999999999}};
  generated::OperationProgress out;
  ToProto(p, &out);
  EXPECT_TRUE(out.completed());
  EXPECT_EQ(out.err(), "failed");
  EXPECT_EQ(out.ncompleted(), 3);
  EXPECT_EQ(out.ntotal(), 7);
  EXPECT_EQ(out.operationunits(), "volumes");
  EXPECT_EQ(out.description(), "copying");
  EXPECT_EQ(out.started().seconds(), 1700000000);
  EXPECT_EQ(out.started().nanos(), 5);
  EXPECT_EQ(out.updated().seconds(), 1700000100);
  EXPECT_EQ(out.updated().nanos(), 999999999);
}

TEST(DurationToProto, TruncatesTowardZeroKeepingTheSign) {
  struct Case {
    int64_t in;
    int64_t seconds;
    int32_t nanos;
  };
  // Inputs are nanoseconds. Minus 1.5 billion becomes -1 second and -500000000 nanoseconds, not -2
  // and +500000000, because a protobuf Duration needs both parts to have the same sign. The two
  // 64-bit limits are included since the smallest value has no positive counterpart to negate.
  for (auto c :
       {Case{0, 0, 0}, Case{1'500'000'000, 1, 500'000'000}, Case{-1'500'000'000, -1, -500'000'000},
        Case{999'999'999, 0, 999'999'999}, Case{-1, 0, -1}, Case{-2'000'000'000, -2, 0},
        Case{INT64_MIN, -9223372036, -854775808}, Case{INT64_MAX, 9223372036, 854775807}}) {
    google::protobuf::Duration d;
    DurationToProto(c.in, &d);
    EXPECT_EQ(d.seconds(), c.seconds) << c.in;
    EXPECT_EQ(d.nanos(), c.nanos) << c.in;
  }
}

TEST(ToProtoSelector, CopiesListsInOrderAndTheLabelSelector) {
  orvanta::ResourceSelector sel{
      {"a", "b"}, {"c"}, {"pods", "apps.kappctrl.k14s.io"}, {}, "kapp.k14s.io/app"};
  generated::ResourceSelector out;
  ToProto(sel, &out);
  ASSERT_EQ(out.includednamespaces_size(), 2);
  // The second element is checked because it would be wrong if the order changed.
  EXPECT_EQ(out.includednamespaces(1), "b");
  EXPECT_EQ(out.excludednamespaces(0), "c");
  EXPECT_EQ(out.includedresources(1), "apps.kappctrl.k14s.io");
  EXPECT_EQ(out.excludedresources_size(), 0);
  EXPECT_EQ(out.selector(), "kapp.k14s.io/app");
}

TEST(Identifiers, RoundTripInOrder) {
  std::vector<orvanta::ResourceIdentifier> ids{{"", "secrets", "ns", "s1"},
                                               {"kappctrl.k14s.io", "apps", "ns", "a"}};
  google::protobuf::RepeatedPtrField<generated::ResourceIdentifier> out;
  AppendIdentifiers(ids, &out);
  ASSERT_EQ(out.size(), 2);
  EXPECT_EQ(out[1].group(), "kappctrl.k14s.io");
  EXPECT_EQ(out[1].resource(), "apps");
  // protoc adds the underscore because namespace is a C++ keyword.
  EXPECT_EQ(out[1].namespace_(), "ns");
  EXPECT_EQ(out[1].name(), "a");
  EXPECT_EQ(FromProto(out[0]), ids[0]);
  EXPECT_EQ(FromProto(out[1]), ids[1]);
}

}  // namespace
}  // namespace pkg::plugin::framework::common
