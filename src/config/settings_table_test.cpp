/*
 * Checks the key lookups on tables of paths with expected answers, then the messages a user sees
 * when Config loads faulty YAML. The last test ties the two together: decoding asks the lookups
 * about each key and puts the nearest name into its warning.
 */
#include "config/settings_table.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace tapwise::config {
namespace {

TEST(SettingsTableTest, KnownKeysSectionsAndTheUsersOwnNames) {
  const std::tuple<const char*, bool, bool> cases[] = {
      // path, known, inside an open mapping
      {"server", true, false},
      {"server.timeouts", true, false},
      {"server.timeouts.read", true, false},
      {"server.timeouts.reed", false, false},
      {"server.port.extra", false, false},
      {"subagents.mappings", true, false},
      {"subagents.mappings.reviewer", false, true},
      {"pricing.my-model.input", false, true},
      {"serv", false, false},
  };
  for (const auto& [path, known, open] : cases) {
    // The two answers are independent: subagents.mappings is known but not inside, while the agent
    // name below it is inside but not known.
    EXPECT_EQ(IsKnownKey(path), known) << path;
    EXPECT_EQ(IsInsideOpenMapping(path), open) << path;
  }
}

TEST(SettingsTableTest, NearestKeyIsASiblingSpelledAlike) {
  const std::pair<const char*, const char*> cases[] = {
      {"serer", "server"},
      {"subagent", "subagents"},
      {"subagents.mapings", "subagents.mappings"},
      {"server.timeouts.raed", "server.timeouts.read"},  // two letters swapped
      {"storage.dbpath", "storage.db_path"},
      {"server.limits.conections", "server.limits.connections"},
      {"port", ""},               // a key of another level is not offered
      {"metrics", ""},            // nothing close
      {"server.timeouts.x", ""},  // too short to guess
  };
  // "raed" has 4 letters and so allows one edit; it is matched because a swap counts as one.
  for (const auto& [path, nearest] : cases) EXPECT_EQ(NearestKnownKey(path), nearest) << path;
}

TEST(SettingsTableTest, AReportNamesFileLineAndColumn) {
  Config cfg;
  SettingsReport report;
  (void)cfg.LoadFromText("server:\n  port: 1\n  prot: 2\nstorage: [1]\n", &report, "/etc/x.yaml");
  // Fatal, because the lines below index both warnings.
  ASSERT_EQ(report.warnings.size(), 2u);
  // Line and column count from 1 and point at the key; for a value of the wrong kind, as in the
  // next warning, they point at the value.
  EXPECT_EQ(report.warnings[0],
            "/etc/x.yaml:3:3: unknown key `server.prot`, ignored (did you mean `server.port`?)");
  EXPECT_EQ(
      report.warnings[1],
      "/etc/x.yaml:4:10: storage: a list is not a mapping; using the earlier values of its keys");
  EXPECT_TRUE(report.errors.empty());
  // The port is kept even though the list given for storage makes the load return an error.
  EXPECT_EQ(cfg.Server.Port, "1");
}

}  // namespace
}  // namespace tapwise::config
