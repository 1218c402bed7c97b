/*
 * Pins down how Config takes in YAML: a table of texts run through LoadFromText, merging over
 * values already set, loading from a path, and the example configuration held against the
 * defaults. Success is reported apart from the values, so the table looks at both: a failed load
 * may still have filled in fields. A scalar that is null or of the wrong kind keeps what the
 * Config held, and a repeated key costs the mapping it stands in, while a syntax error discards
 * the text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "base/duration.h"
#include "config/config.h"
#include "support/process.h"

namespace tapwise::config {
namespace {

// Pairs a text with both the reported result and the values left behind; check runs whether or not
// the load succeeded.
struct DecodeCase {
  const char* name;
  const char* yaml;
  bool ok;  // whether LoadFromText reports success
  std::function<void(const Config&)> check;
};

TEST(LoadFromTextTest, Rules) {
  const DecodeCase cases[] = {
      {"scalars are literal text",
       "server:\n  port: 8080\nproviders:\n  anthropic:\n    version: 2023-06-01\n"
       "  openai:\n    api_key: yes\n",
       true,
       [](const Config& c) {
         EXPECT_EQ(c.Server.Port, "8080");
         EXPECT_EQ(c.Providers.Anthropic.Version, "2023-06-01");
         // In YAML 1.1 a plain yes is a boolean; here it has to arrive as the text written.
         EXPECT_EQ(c.Providers.OpenAI.APIKey, "yes");
       }},
      {"quoted and float scalars keep their text", "server:\n  port: \"09\"\n  host: 1.50\n", true,
       [](const Config& c) {
         EXPECT_EQ(c.Server.Port, "09");
         // Read as a number, 1.50 would come back as 1.5; the trailing zero shows that the text
         // itself is kept.
         EXPECT_EQ(c.Server.Host, "1.50");
       }},
      {"every key",
       "server:\n  port: '4000'\n  host: 0.0.0.0\n  allowed_origins: '*'\n"
       "  allowed_hosts: a.example,b.example\n"
       "  timeouts: {read: 30s, write: 1m, idle: 2h, upstream: 90s}\n"
       "providers:\n  anthropic: {base_url: 'http://a', version: v1, max_retries: 7}\n"
       "  openai: {base_url: 'http://o', api_key: sk-1}\n"
       "storage: {requests_dir: req, db_path: /var/x.db}\n"
       "subagents:\n  mappings:\n    code-reviewer: gpt-4o\n    planner: claude-x\n",
       true,
       [](const Config& c) {
         EXPECT_EQ(c.Server.Port, "4000");
         EXPECT_EQ(c.Server.Host, "0.0.0.0");
         EXPECT_EQ(c.Server.AllowedOrigins, "*");
         EXPECT_EQ(c.Server.AllowedHosts, "a.example,b.example");
         EXPECT_EQ(c.Server.Timeouts.Read, "30s");
         EXPECT_EQ(c.Server.Timeouts.Write, "1m");
         EXPECT_EQ(c.Server.Timeouts.Idle, "2h");
         EXPECT_EQ(c.Server.Timeouts.Upstream, "90s");
         EXPECT_EQ(c.Providers.Anthropic.BaseURL, "http://a");
         EXPECT_EQ(c.Providers.Anthropic.Version, "v1");
         EXPECT_EQ(c.Providers.Anthropic.MaxRetries, 7);
         EXPECT_EQ(c.Providers.OpenAI.BaseURL, "http://o");
         EXPECT_EQ(c.Providers.OpenAI.APIKey, "sk-1");
         EXPECT_EQ(c.Storage.RequestsDir, "req");
         EXPECT_EQ(c.Storage.DBPath, "/var/x.db");
         const std::map<std::string, std::string> want{{"code-reviewer", "gpt-4o"},
                                                       {"planner", "claude-x"}};
         EXPECT_EQ(c.Subagents.Mappings, want);
       }},
      {"null and empty values keep earlier values",
       "server:\n  port:\n  host: ~\nproviders:\n  anthropic:\n    max_retries: null\n", true,
       [](const Config& c) {
         // A Config starts out with port 3001 and 3 retries, so seeing these means the null keys
         // overwrote nothing.
         EXPECT_EQ(c.Server.Port, "3001");
         EXPECT_EQ(c.Providers.Anthropic.MaxRetries, 3);
       }},
      {"wrong kinds leave their fields, other keys still taken",
       "server:\n  port: {a: 1}\n  host: h\nproviders:\n  anthropic:\n    max_retries: many\n"
       "    version: v2\n  openai: [1, 2]\nstorage: plain\n",
       false,
       [](const Config& c) {
         // Port gets a mapping where text belongs, so it keeps 3001 while host beside it is still
         // taken.
         EXPECT_EQ(c.Server.Port, "3001");
         EXPECT_EQ(c.Server.Host, "h");
         EXPECT_EQ(c.Providers.Anthropic.MaxRetries, 3);
         EXPECT_EQ(c.Providers.Anthropic.Version, "v2");
         EXPECT_EQ(c.Providers.OpenAI.BaseURL, kDefaultOpenAIBaseURL);
         EXPECT_EQ(c.Storage.DBPath, "requests.db");
       }},
      {"integer forms", "providers:\n  anthropic:\n    max_retries: -1\n", true,
       [](const Config& c) { EXPECT_EQ(c.Providers.Anthropic.MaxRetries, -1); }},
      {"quoted integer is text, not an integer", "providers:\n  anthropic:\n    max_retries: '5'\n",
       false, [](const Config& c) { EXPECT_EQ(c.Providers.Anthropic.MaxRetries, 3); }},
      {"integer out of range", "providers:\n  anthropic:\n    max_retries: 9223372036854775808\n",
       false, [](const Config& c) { EXPECT_EQ(c.Providers.Anthropic.MaxRetries, 3); }},
      {"repeated key discards that mapping only",
       "server:\n  port: 1\n  host: h\n  port: 2\nstorage:\n  db_path: d.db\n", false,
       [](const Config& c) {
         // Neither 1 nor 2 wins: the repeated port drops all of server, host included, while
         // storage is a separate mapping and still counts.
         EXPECT_EQ(c.Server.Port, "3001");
         EXPECT_EQ(c.Server.Host, "");
         EXPECT_EQ(c.Storage.DBPath, "d.db");
       }},
      {"repeated key at the top discards the file",
       "storage:\n  db_path: d.db\nserver:\n  port: 1\nstorage:\n  db_path: e.db\n", false,
       [](const Config& c) {
         // Here storage repeats in the outermost mapping, so server is lost with it although its
         // own keys are unique.
         EXPECT_EQ(c.Storage.DBPath, "requests.db");
         EXPECT_EQ(c.Server.Port, "3001");
       }},
      {"repeated key in a nested mapping",
       "providers:\n  anthropic:\n    version: a\n    version: b\n  openai:\n    api_key: k\n",
       false,
       [](const Config& c) {
         EXPECT_EQ(c.Providers.Anthropic.Version, "2023-06-01");
         EXPECT_EQ(c.Providers.OpenAI.APIKey, "k");
       }},
      {"quoted key repeats a plain one", "server:\n  port: 1\n  \"port\": 2\n", false,
       [](const Config& c) { EXPECT_EQ(c.Server.Port, "3001"); }},
      {"unknown keys are ignored", "extra: {a: 1, a: 2}\nserver:\n  port: 7\n  nope: 1\n", true,
       [](const Config& c) { EXPECT_EQ(c.Server.Port, "7"); }},
      {"syntax error discards the file", "server:\n  port: 1\n bad: [\n", false,
       [](const Config& c) { EXPECT_EQ(c.Server.Port, "3001"); }},
      {"only the first document", "server:\n  port: 1\n---\nserver:\n  port: 2\n", true,
       [](const Config& c) { EXPECT_EQ(c.Server.Port, "1"); }},
      {"empty text", "", true, [](const Config& c) { EXPECT_EQ(c.Server.Port, "3001"); }},
      {"comments only", "# nothing here\n", true,
       [](const Config& c) { EXPECT_EQ(c.Server.Port, "3001"); }},
      {"document that is no mapping", "just text\n", false,
       [](const Config& c) { EXPECT_EQ(c.Server.Port, "3001"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh Config, because fields that a load leaves alone keep their earlier
    // values.
    Config cfg;
    auto status = cfg.LoadFromText(c.yaml);
    EXPECT_EQ(status.has_value(), c.ok) << (status ? "" : status.error().message());
    c.check(cfg);
  }
}

// Entries are merged by key, so old survives beside new. Null acts differently at the two levels:
// under one key it stores an empty string, while for mappings as a whole it clears the map, unlike
// a null scalar, which keeps the earlier value.
TEST(LoadFromTextTest, MappingsOverEarlierValues) {
  Config cfg;
  cfg.Subagents.Mappings = {{"old", "m"}};
  ASSERT_TRUE(cfg.LoadFromText("subagents:\n  mappings:\n    new: n\n    empty:\n"));
  const std::map<std::string, std::string> merged{{"old", "m"}, {"new", "n"}, {"empty", ""}};
  EXPECT_EQ(cfg.Subagents.Mappings, merged);

  ASSERT_TRUE(cfg.LoadFromText("subagents:\n  mappings: null\n"));
  EXPECT_TRUE(cfg.Subagents.Mappings.empty());
}

TEST(LoadFromFileTest, ReadsFilesAndReportsMissingOnes) {
  testing::TempDir dir;
  std::string path = dir.Write("config.yaml", "server:\n  port: 8123\n");
  Config cfg;
  ASSERT_TRUE(cfg.loadFromFile(path).has_value());
  EXPECT_EQ(cfg.Server.Port, "8123");
  EXPECT_FALSE(cfg.loadFromFile(dir.path() + "/absent.yaml").has_value());
  // A directory exists but cannot be read as a file, so it has to fail like the absent path.
  EXPECT_FALSE(cfg.loadFromFile(dir.path()).has_value());
  EXPECT_EQ(cfg.Server.Port, "8123");
}

// The example file documents every key with its default: loaded as it is it changes
// nothing, and with every key uncommented it still gives the defaults.
TEST(ExampleConfigTest, DocumentsTheDefaults) {
  std::ifstream in(std::string(TAPWISE_SOURCE_DIR) + "/config.example.yaml");
  // Stopping here matters: empty text loads successfully, so the first comparison would pass with
  // no file read.
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();

  Config as_is;
  ASSERT_TRUE(as_is.LoadFromText(text.str()).has_value());
  EXPECT_EQ(as_is.Server.Port, "3001");

  // Group 1 is the indentation before the mark and group 2 the rest, with at most one space after
  // the mark dropped: "  #   read: 30s" becomes "    read: 30s". Prose stays a comment unless it
  // opens with a lower-case word and a colon.
  const std::regex commented_key(R"(^(\s*)# ?(\s*[a-z_-]+:( .*)?)$)");
  std::stringstream lines(text.str());
  std::string uncommented;
  int keys = 0;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, commented_key)) {
      line = m[1].str() + m[2].str();
      ++keys;
    }
    uncommented += line + "\n";
  }
  // Guards against an expression that matches too little: with nothing uncommented the text would
  // still load and the scalar comparisons below would still pass. Section headers count as keys
  // too.
  EXPECT_GE(keys, 17);
  Config cfg;
  auto status = cfg.LoadFromText(uncommented);
  ASSERT_TRUE(status.has_value()) << status.error().message() << "\n" << uncommented;
  const Config defaults;
  EXPECT_EQ(cfg.Server.Port, defaults.Server.Port);
  EXPECT_EQ(cfg.Server.Host, defaults.Server.Host);
  EXPECT_EQ(cfg.Server.AllowedOrigins, defaults.Server.AllowedOrigins);
  EXPECT_EQ(cfg.Server.AllowedHosts, defaults.Server.AllowedHosts);
  // Timeouts holds text and ReadTimeout a number, so the text is parsed before comparing. Text
  // that does not parse counts as 0 and so fails against a default other than 0.
  EXPECT_EQ(base::ParseDuration(cfg.Server.Timeouts.Read).value_or(0), defaults.Server.ReadTimeout);
  EXPECT_EQ(base::ParseDuration(cfg.Server.Timeouts.Write).value_or(0),
            defaults.Server.WriteTimeout);
  EXPECT_EQ(base::ParseDuration(cfg.Server.Timeouts.Idle).value_or(0), defaults.Server.IdleTimeout);
  EXPECT_EQ(base::ParseDuration(cfg.Server.Timeouts.Upstream).value_or(0),
            defaults.Server.UpstreamTimeout);
  EXPECT_EQ(cfg.Providers.Anthropic.BaseURL, defaults.Providers.Anthropic.BaseURL);
  EXPECT_EQ(cfg.Providers.Anthropic.Version, defaults.Providers.Anthropic.Version);
  EXPECT_EQ(cfg.Providers.Anthropic.MaxRetries, defaults.Providers.Anthropic.MaxRetries);
  EXPECT_EQ(cfg.Providers.OpenAI.BaseURL, defaults.Providers.OpenAI.BaseURL);
  EXPECT_EQ(cfg.Providers.OpenAI.APIKey, defaults.Providers.OpenAI.APIKey);
  EXPECT_EQ(cfg.Storage.RequestsDir, defaults.Storage.RequestsDir);
  EXPECT_EQ(cfg.Storage.DBPath, defaults.Storage.DBPath);
  // Mappings are checked by number only: the uncommented example has to yield two entries.
  EXPECT_EQ(cfg.Subagents.Mappings.size(), 2u);
}

}  // namespace
}  // namespace tapwise::config
