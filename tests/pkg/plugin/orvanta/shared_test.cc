/*
 * Checks the small value types shared by plugins: how a resource identifier prints, compares and
 * copies, and how the restore output's builder methods chain.
 */
#include "pkg/plugin/orvanta/shared.h"

#include <gtest/gtest.h>

#include "pkg/plugin/orvanta/restore_item_action_shared.h"
#include "platform/fmt/fmt.h"

namespace pkg::plugin::orvanta {
namespace {

TEST(ResourceIdentifier, StringIsResourceDotGroup) {
  ResourceIdentifier pi{"packaging.carvel.dev", "packageinstalls", "ns", "name"};
  ResourceIdentifier cm{"", "configmaps", "ns", "cm"};
  EXPECT_EQ(pi.String(), "packageinstalls.packaging.carvel.dev");
  EXPECT_EQ(cm.String(), "configmaps");
  std::vector<ResourceIdentifier> ids{pi, cm};
  // Printing a list goes through String for each element. The plus form below gives the same text,
  // with no field names.
  EXPECT_EQ(platform::fmt::Sprintf("%v", ids), "[packageinstalls.packaging.carvel.dev configmaps]");
  EXPECT_EQ(platform::fmt::Sprintf("%+v", ids),
            "[packageinstalls.packaging.carvel.dev configmaps]");
  EXPECT_EQ(platform::fmt::Sprintf("%s", cm), "configmaps");
}

TEST(ResourceIdentifier, EmptyLooksAtGroupAndResourceOnly) {
  // Namespace and name are set here and still do not count.
  EXPECT_TRUE((ResourceIdentifier{"", "", "ns", "name"}).Empty());
  EXPECT_FALSE((ResourceIdentifier{"g", "", "", ""}).Empty());
  EXPECT_FALSE((ResourceIdentifier{"", "r", "", ""}).Empty());
}

TEST(ResourceIdentifier, WithVersionAndCopies) {
  ResourceIdentifier pi{"packaging.carvel.dev", "packageinstalls", "ns", "n"};
  EXPECT_EQ(pi.WithVersion("v1alpha1"),
            (GroupVersionResource{"packaging.carvel.dev", "v1alpha1", "packageinstalls"}));
  auto copy = pi.DeepCopy();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*copy, pi);
  // Starts with four different values, so a field that DeepCopyInto forgot would show up in the
  // comparison.
  ResourceIdentifier into{"x", "y", "z", "w"};
  pi.DeepCopyInto(into);
  EXPECT_EQ(into, pi);
}

TEST(RestoreItemActionExecuteOutput, BuildersChainOnTheSameRecord) {
  RestoreItemActionExecuteOutput out;
  auto& a = out.WithoutRestore();
  auto& b = a.WithOperationID("op-1");
  auto& c = b.WithItemsWait();
  // Each builder returns the record it was called on, so a chain edits one object. Returning a
  // copy would leave out unchanged.
  EXPECT_EQ(&a, &out);
  EXPECT_EQ(&b, &out);
  EXPECT_EQ(&c, &out);
  EXPECT_TRUE(out.SkipRestore);
  EXPECT_EQ(out.OperationID, "op-1");
  EXPECT_TRUE(out.WaitForAdditionalItems);
  // Fields without a builder call keep their defaults.
  EXPECT_FALSE(out.UpdatedItem.has_value());
  EXPECT_EQ(out.AdditionalItemsReadyTimeout, 0);
}

}  // namespace
}  // namespace pkg::plugin::orvanta
