/*
 * Checks ParseFlags and TimeAgo with tables of cases, comparing whole results and exact error
 * messages. The clock is passed in as a fixed number, so the time cases give the same answer on
 * any day.
 */
#include "cli/cli_flags.h"

#include <gtest/gtest.h>

namespace tapwise::cli {
namespace {

// A flag with a value, one with an alias, and a switch: the kinds of rule ParseFlags tells apart.
constexpr FlagRule kSpecs[] = {{"session"}, {"q", "q"}, {"json", "", true}};

TEST(CliFlagsTest, FlagsValuesSwitchesAndWords) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> values;
    std::vector<std::string> positional;
  };
  const Case cases[] = {
      {{"--session", "s1", "id"}, {{"session", "s1"}}, {"id"}},
      {{"--session=a=b", "-q", "two words"}, {{"session", "a=b"}, {"q", "two words"}}, {}},
      {{"--json", "--", "--session"}, {{"json", "true"}}, {"--session"}},
      {{"-", "x"}, {}, {"-", "x"}},
  };
  for (const Case& c : cases) {
    auto parsed = ParseFlags(c.args, kSpecs);
    ASSERT_TRUE(parsed) << parsed.error().message();
    // Comparing the whole map also catches a value that should not be there.
    EXPECT_EQ(parsed->values, c.values);
    EXPECT_EQ(parsed->positional, c.positional);
  }
  const std::pair<std::vector<std::string>, std::string> errors[] = {
      {{"--bogus"}, "unknown flag --bogus"},           {{"-s"}, "unknown flag -s"},
      {{"--session"}, "--session needs a value"},      {{"--json=yes"}, "--json takes no value"},
      {{"-q", "a", "--q", "b"}, "--q is given twice"},
  };
  for (const auto& [args, message] : errors) {
    auto parsed = ParseFlags(args, kSpecs);
    // ASSERT stops the test when parsing succeeds, since there would be no error to read below.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), message);
  }
}

TEST(CliFlagsTest, TimesCountBackFromNowOrAreTakenAsGiven) {
  const int64_t now = 1735689600;  // 2025-01-01T00:00:00Z
  // Ages are subtracted from now, a date becomes its midnight in UTC, and a full time keeps its
  // +02:00 offset.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"1d", "2024-12-31T00:00:00Z"},
      {"30d", "2024-12-02T00:00:00Z"},
      {"12h", "2024-12-31T12:00:00Z"},
      {"1h30m", "2024-12-31T22:30:00Z"},
      {"2024-06-01", "2024-06-01T00:00:00Z"},
      {"2024-06-01T10:00:00+02:00", "2024-06-01T10:00:00+02:00"},
      {"yesterday", std::nullopt},
      {"-1d", std::nullopt},
      {"2024-13-01", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(TimeAgo(text, now), expected) << text;
}

}  // namespace
}  // namespace tapwise::cli
