/*
 * Checks command-line flags that accept a value from a fixed list, first the general one and then
 * those for log level and log format. A flag starts at its default, Set either replaces the value
 * or returns an error, and String and Parse then show what is in force. A refused Set must leave
 * the earlier value standing. The last test reads the same flags through the server's default
 * configuration.
 */
#include <gtest/gtest.h>

#include "pkg/cmd/server/config/config.h"
#include "pkg/cmd/util/flag/enum.h"
#include "pkg/cmd/util/flag/format.h"
#include "pkg/cmd/util/flag/log_level.h"

namespace pkg::cmd::util::flag {
namespace {

using pkg::util::logging::Level;

TEST(EnumTest, SetAcceptsOnlyExactMembers) {
  Enum e("b", {"a", "b"});
  EXPECT_EQ(e.String(), "b");
  EXPECT_EQ(e.Type(), "");
  ASSERT_TRUE(e.Set("a"));
  EXPECT_EQ(e.String(), "a");
  // Matching is case-sensitive: "A" is refused although "a" is a member, and the value set before
  // it stays.
  auto bad = e.Set("A");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid value: \"A\"");
  EXPECT_EQ(e.String(), "a");
  // The error shows the value in quoted form, so the inner quote and the newline appear as
  // escapes.
  auto quoted = e.Set("a\"\n");
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().Text(), "invalid value: \"a\\\"\\n\"");
}

TEST(LevelFlagTest, AllowedValuesRunFromLeastToMostSevere) {
  auto f = LogLevelFlag(Level::Info);
  EXPECT_EQ(f.AllowedValues(), (std::vector<std::string>{"trace", "debug", "info", "warning",
                                                         "error", "fatal", "panic"}));
  EXPECT_EQ(f.String(), "info");
  EXPECT_EQ(f.Parse(), Level::Info);
  EXPECT_EQ(f.Type(), "");
}

TEST(LevelFlagTest, SetAndParseTable) {
  struct Case {
    std::string value;
    bool accepted;
    Level parsed;  // after the Set, whether or not it was accepted
  };
  const Case cases[] = {
      {"trace", true, Level::Trace}, {"debug", true, Level::Debug},
      {"info", true, Level::Info},   {"warning", true, Level::Warning},
      {"error", true, Level::Error}, {"fatal", true, Level::Fatal},
      {"panic", true, Level::Panic}, {"Info", false, Level::Error},
      {"warn", false, Level::Error}, {"", false, Level::Error},
      {"INFO", false, Level::Error},
  };
  for (const auto& c : cases) {
    // A fresh flag per case starts at Error, so a refused value can be told from an accepted one.
    // For example "warn" is not a member, so String stays "error" and Parse still gives
    // Level::Error.
    auto f = LogLevelFlag(Level::Error);
    auto st = f.Set(c.value);
    EXPECT_EQ(st.has_value(), c.accepted) << c.value;
    if (!st) {
      EXPECT_EQ(st.error().Text(), "invalid value: \"" + c.value + "\"");
    }
    EXPECT_EQ(f.String(), c.accepted ? c.value : "error") << c.value;
    EXPECT_EQ(f.Parse(), c.parsed) << c.value;
  }
}

TEST(FormatFlagTest, TextOrJson) {
  auto f = NewFormatFlag();
  EXPECT_EQ(f.String(), "text");
  EXPECT_EQ(f.AllowedValues(), (std::vector<std::string>{"text", "json"}));
  // A different case is refused here too, and the default text survives.
  EXPECT_FALSE(f.Set("JSON"));
  EXPECT_EQ(f.Parse(), "text");
  ASSERT_TRUE(f.Set("json"));
  EXPECT_EQ(f.Parse(), "json");
}

TEST(ConfigTest, Defaults) {
  auto c = pkg::cmd::server::config::GetDefaultConfig();
  EXPECT_EQ(c.LogLevel.String(), "info");
  EXPECT_EQ(c.LogLevel.Parse(), Level::Info);
  EXPECT_EQ(c.LogFormat.String(), "text");
}

}  // namespace
}  // namespace pkg::cmd::util::flag
