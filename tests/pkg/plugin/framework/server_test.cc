/*
 * Checks the plugin server's set-up without starting it: how names become identifier records, how
 * command-line flags reach the configuration, and how registrations chain.
 */
#include "pkg/plugin/framework/server.h"

#include <gtest/gtest.h>

namespace pkg::plugin::framework {
namespace {

TEST(GetNames, OneRecordPerNameWithCommandAndKind) {
  auto ids = getNames("/plugins/p", "RestoreItemAction", {"a.dev/x", "a.dev/y"});
  EXPECT_EQ(ids, (std::vector<PluginIdentifier>{{"/plugins/p", "RestoreItemAction", "a.dev/x"},
                                                {"/plugins/p", "RestoreItemAction", "a.dev/y"}}));
  // No names gives an empty list, not a record with a blank name.
  EXPECT_TRUE(getNames("/p", "ObjectStore", {}).empty());
}

TEST(BindFlags, SetsTheLogLevelAndIgnoresUnknownFlags) {
  auto s = NewServer();
  FlagSet flags;
  s->BindFlags(flags);
  ASSERT_EQ(flags.Flags().size(), 2u);
  EXPECT_EQ(flags.Flags()[0].name, "log-level");
  EXPECT_EQ(flags.Flags()[0].usage,
            "The level at which to log. Valid values are trace, debug, info, warning, error, "
            "fatal, panic.");
  EXPECT_EQ(flags.Flags()[1].name, "log-format");
  EXPECT_EQ(flags.Flags()[1].usage, "The format for log output. Valid values are text, json.");

  auto st =
      flags.Parse({"--unknown", "v", "--log-level=debug", "positional", "-log-format", "json"});
  ASSERT_TRUE(st) << st.error().Text();
  // BindFlags ties the flags to the server, so parsing changes its configuration directly.
  EXPECT_EQ(s->GetConfig().LogLevel.String(), "debug");
  EXPECT_EQ(s->GetConfig().LogFormat.String(), "json");
  EXPECT_TRUE(flags.Parsed());
}

TEST(BindFlags, BadValueAndMissingArgumentFail) {
  auto s = NewServer();
  FlagSet flags;
  s->BindFlags(flags);
  auto bad = flags.Parse({"--log-level=loud"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            R"(invalid argument "loud" for "--log-level" flag: invalid value: "loud")");
  // The rejected value leaves the default level in place.
  EXPECT_EQ(s->GetConfig().LogLevel.String(), "info");
  FlagSet more;
  s->BindFlags(more);
  // The flag is the last argument, so there is nothing to take as its value.
  auto missing = more.Parse({"--log-format"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "flag needs an argument: --log-format");
}

TEST(NewServer, DefaultConfigAndChainedRegistration) {
  auto s = NewServer();
  EXPECT_EQ(s->GetConfig().LogLevel.String(), "info");
  EXPECT_EQ(s->GetConfig().LogFormat.String(), "text");
  auto none = [](const pkg::util::logging::FieldLogger&)
      -> platform::errors::Result<std::shared_ptr<orvanta::Plugin>> { return nullptr; };
  Server& r =
      s->RegisterRestoreItemAction("a.dev/x", none).RegisterBackupItemActionV2("a.dev/y", none);
  // Comparing addresses proves that both Register calls returned the server itself and not a copy,
  // which would lose later registrations.
  EXPECT_EQ(&r, s.get());
}

}  // namespace
}  // namespace pkg::plugin::framework
