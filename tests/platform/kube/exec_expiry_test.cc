// An exec plugin's expirationTimestamp is read by the system's one RFC 3339
// reader (platform/util/rfc3339.h), with Go's rules: a day the month does not
// have and a 60th second are refused, a fraction after a comma is read.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/kube/exec_credential.h"

namespace platform::kube {
namespace {

constexpr const char* kV1 = "client.authentication.k8s.io/v1";

TEST(ExecExpiry, ReadAsGoReadsRFC3339) {
  using std::chrono::system_clock;
  struct Case {
    std::string stamp;
    std::optional<system_clock::time_point> want;  // nullopt: refused
  };
  const Case cases[] = {
      {"1970-01-01T00:00:01,25Z", system_clock::time_point(std::chrono::milliseconds(1250))},
      {"1972-02-29T00:00:00Z", system_clock::time_point(std::chrono::seconds(68169600))},
      {"1971-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-05-01T10:00:60Z", std::nullopt},
      {"2024-05-01T10:00:00+24:00", std::nullopt},
      {"2024-05-01T10:00:00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    boost::json::object o{{"kind", "ExecCredential"},
                          {"apiVersion", kV1},
                          {"status", {{"token", "t"}, {"expirationTimestamp", c.stamp}}}};
    auto got = ParseExecOutput(boost::json::serialize(o), kV1);
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), "decoding stdout: invalid expirationTimestamp");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Expiry, c.want);
  }
}

}  // namespace
}  // namespace platform::kube
