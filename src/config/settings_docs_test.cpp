// The README's settings table and config.example.yaml describe the same settings with the
// same variables and defaults, and those defaults are the program's own.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/duration.h"
#include "config/config.h"
#include "config/settings_table.h"

namespace tapwise::config {
namespace {

// A file that cannot be opened reads as empty text rather than as an error; for the README, the
// minimum row count in the first test reports that.
std::string ReadSourceFile(const std::string& name) {
  std::ifstream in(std::string(TAPWISE_SOURCE_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Both readers below produce this form, keyed by dotted path, so the two documents can be compared
// field by field.
struct Setting {
  std::string env;               // "" when there is no variable
  std::string default_text;      // as written: README without backticks, YAML without quotes
  bool literal_default = false;  // README gives the default as a literal value
};

// Rows "| `key` | `ENV` or — | default | meaning |" of the README's settings table.
std::map<std::string, Setting> ReadmeSettings() {
  std::map<std::string, Setting> out;
  // Group 1 is the key, 3 the variable without its backticks and 4 the default cell. For a row
  // with a dash, group 3 takes no part in the match and its text is "", the value Setting uses for
  // no variable.
  const std::regex row(R"(^\| `([a-z_.]+)` \| (`([A-Z_]+)`|—) \| ([^|]*) \|)");
  std::istringstream lines(ReadSourceFile("README.md"));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    std::string def = m[4].str();
    // Drops the padding before the closing bar. In a blank cell the search gives npos, the + 1
    // wraps to 0 and the whole text is erased.
    def.erase(def.find_last_not_of(' ') + 1);
    Setting s{m[3].str(), def, false};
    // The cell counts as a literal when it is wrapped in backticks from end to end; other text is
    // a description. The length check keeps a lone backtick from serving as both ends, which would
    // make size - 2 wrap around.
    if (def.size() >= 2 && def.front() == '`' && def.back() == '`') {
      s.default_text = def.substr(1, def.size() - 2);
      s.literal_default = true;
    }
    out[m[1].str()] = s;
  }
  return out;
}

// Commented-out keys ("  # key: value") of config.example.yaml by dotted path, each with the
// variable named at the end of the comment above it ("... (ENV)").
std::map<std::string, Setting> ExampleSettings(std::string* uncommented) {
  std::map<std::string, Setting> out;
  // A section is a live line with nothing after its colon; a setting is commented out. Prose in
  // the example must not start with one lowercase word and a colon, or it is read as a setting.
  const std::regex section(R"(^( *)([a-z_]+):\s*$)");
  const std::regex key(R"(^( *)# ([a-z_]+):(?: (.*))?$)");
  const std::regex env(R"(\(([A-Z_]+)\)\s*$)");
  std::vector<std::pair<size_t, std::string>> path;  // indent, name
  // Carries the variable from a comment line to the next key or section below it.
  std::string pending_env;
  std::istringstream lines(ReadSourceFile("config.example.yaml"));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    const bool is_section = std::regex_match(line, m, section);
    const bool is_key = !is_section && std::regex_match(line, m, key);
    if (is_section || is_key) {
      // Indentation is counted before the "#", so "  # port: 3001" sits at 2. Sections at the same
      // or a deeper indent are closed first: with server at 0 and timeouts at 2 open, a key at 2
      // closes timeouts and becomes server.port.
      const size_t indent = m[1].length();
      while (!path.empty() && path.back().first >= indent) path.pop_back();
      std::string dotted;
      for (const auto& [unused, name] : path) dotted += name + ".";
      dotted += m[2].str();
      if (is_section) {
        path.emplace_back(indent, m[2].str());
      } else {
        std::string value = m[3].str();
        // Quotes are removed for the comparison with the README alone; the uncommented line below
        // keeps them, so the YAML parser still sees the value as written.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        out[dotted] = Setting{pending_env, value, true};
        // Removing "# " puts the key at its section's child indent, which makes the collected text
        // loadable YAML. The right side is built in full before line changes; after that m refers
        // to replaced text and must not be read.
        line = m[1].str() + m[2].str() + ":" + (m[3].length() > 0 ? " " + m[3].str() : "");
      }
      // Without this, a key that names no variable would inherit the one of the key before it.
      pending_env.clear();
    } else if (std::regex_search(line, m, env)) {
      // In a comment of several lines the last variable found wins, and lines without one leave it
      // standing.
      pending_env = m[1].str();
    }
    *uncommented += line + "\n";
  }
  return out;
}

TEST(SettingsDocsTest, ReadmeAndExampleNameTheSameSettingsVariablesAndDefaults) {
  const auto readme = ReadmeSettings();
  std::string uncommented;
  const auto example = ExampleSettings(&uncommented);
  // Guards against a changed table layout that the row pattern no longer matches, with a clearer
  // message than a list of missing names.
  ASSERT_GE(readme.size(), 10u) << "the README's settings table was not found";
  for (const auto& [name, doc] : readme) {
    auto it = example.find(name);
    ASSERT_NE(it, example.end()) << name << " is missing from config.example.yaml";
    EXPECT_EQ(it->second.env, doc.env) << name;
    if (doc.literal_default) {
      EXPECT_EQ(it->second.default_text, doc.default_text) << name;
    } else {
      // A default the README describes in words cannot be written as a value, so the example must
      // leave that key empty.
      EXPECT_EQ(it->second.default_text, "") << name << ": README says " << doc.default_text;
    }
  }
  // The loop above finds settings the example lacks; this one finds those the README lacks.
  for (const auto& [name, unused] : example) {
    EXPECT_TRUE(readme.contains(name)) << name << " is missing from the README's table";
  }
}

// The program's own table (the one --help prints and the unknown-key check reads) names the
// README's settings with the same variables and defaults.
TEST(SettingsDocsTest, TheProgramsTableIsTheReadmes) {
  const auto readme = ReadmeSettings();
  std::map<std::string, const SettingInfo*> table;
  // Binding by reference matters: the map keeps the address of the element in the static table,
  // while the address of a loop copy would dangle.
  for (const SettingInfo& s : Settings()) table[std::string(s.key)] = &s;
  for (const auto& [name, doc] : readme) {
    auto it = table.find(name);
    ASSERT_NE(it, table.end()) << name << " is missing from the settings table";
    EXPECT_EQ(it->second->env, doc.env) << name;
    std::string readme_default = doc.default_text;
    // The program's table is plain text, so backticks go wherever they stand, inside a description
    // as well as around a literal.
    std::erase(readme_default, '`');
    EXPECT_EQ(it->second->default_text, readme_default) << name;
  }
  for (const auto& [name, unused] : table) {
    EXPECT_TRUE(readme.contains(name)) << name << " is missing from the README's table";
  }
}

TEST(SettingsDocsTest, ExampleValuesAreTheBuiltInDefaults) {
  std::string uncommented;
  (void)ExampleSettings(&uncommented);
  // Starts from the built-in defaults, and a key with an empty value is null and changes nothing.
  // A difference below therefore comes from a value written in the example.
  Config loaded;
  ASSERT_TRUE(loaded.LoadFromText(uncommented)) << uncommented;
  const Config defaults;
  EXPECT_EQ(loaded.Server.Port, defaults.Server.Port);
  EXPECT_EQ(loaded.Server.Host, defaults.Server.Host);
  EXPECT_EQ(loaded.Server.AllowedOrigins, defaults.Server.AllowedOrigins);
  EXPECT_EQ(loaded.Server.AllowedHosts, defaults.Server.AllowedHosts);
  EXPECT_EQ(loaded.Server.Token, defaults.Server.Token);
  EXPECT_EQ(loaded.Server.RequireToken, defaults.Server.RequireToken);
  EXPECT_EQ(loaded.Server.Limits.Connections, defaults.Server.Limits.Connections);
  EXPECT_EQ(loaded.Server.Limits.ConversationFileBytes,
            defaults.Server.Limits.ConversationFileBytes);
  EXPECT_EQ(loaded.Server.MaxResponseBytes, defaults.Server.MaxResponseBytes);
  EXPECT_EQ(loaded.Server.MaxInflightBodyBytes, defaults.Server.MaxInflightBodyBytes);
  // Loading fills the text fields, while the defaults to compare with are numbers. Each text is
  // paired with its number and parsed in the loop below.
  const std::pair<std::string, int64_t> timeouts[] = {
      {loaded.Server.Timeouts.Read, defaults.Server.ReadTimeout},
      {loaded.Server.Timeouts.Write, defaults.Server.WriteTimeout},
      {loaded.Server.Timeouts.Idle, defaults.Server.IdleTimeout},
      {loaded.Server.Timeouts.Upstream, defaults.Server.UpstreamTimeout},
      {loaded.Server.Timeouts.Shutdown, defaults.Server.ShutdownTimeout},
      {loaded.Storage.CommitWaitText, defaults.Storage.CommitWait},
  };
  for (const auto& [text, nanos] : timeouts) {
    auto parsed = base::ParseDuration(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, nanos) << text;
  }
  EXPECT_EQ(loaded.Providers.Anthropic.BaseURL, defaults.Providers.Anthropic.BaseURL);
  EXPECT_EQ(loaded.Providers.Anthropic.Version, defaults.Providers.Anthropic.Version);
  EXPECT_EQ(loaded.Providers.Anthropic.MaxRetries, defaults.Providers.Anthropic.MaxRetries);
  EXPECT_EQ(loaded.Providers.OpenAI.BaseURL, defaults.Providers.OpenAI.BaseURL);
  EXPECT_EQ(loaded.Providers.OpenAI.APIKey, defaults.Providers.OpenAI.APIKey);
  EXPECT_EQ(loaded.Storage.DBPath, defaults.Storage.DBPath);
  EXPECT_EQ(loaded.Storage.RequestsDir, defaults.Storage.RequestsDir);
  EXPECT_EQ(loaded.Storage.QueueBytes, defaults.Storage.QueueBytes);
  EXPECT_EQ(loaded.Storage.MaxResponseBytes, defaults.Storage.MaxResponseBytes);
  // A null mappings key clears the map, so this fails if the example contains a live agent entry.
  EXPECT_TRUE(loaded.Subagents.Mappings.empty());
  const TelemetryConfig& t = loaded.Telemetry;
  EXPECT_EQ(t.Endpoint, defaults.Telemetry.Endpoint);
  EXPECT_EQ(t.TracesEndpoint, defaults.Telemetry.TracesEndpoint);
  EXPECT_EQ(t.Headers, defaults.Telemetry.Headers);
  EXPECT_EQ(t.ServiceName, defaults.Telemetry.ServiceName);
  EXPECT_EQ(t.CaptureContent, defaults.Telemetry.CaptureContent);
  EXPECT_EQ(t.BatchSize, defaults.Telemetry.BatchSize);
  EXPECT_EQ(t.ScheduleDelayMs, defaults.Telemetry.ScheduleDelayMs);
  EXPECT_EQ(t.TimeoutMs, defaults.Telemetry.TimeoutMs);
  // The same comparison of text and number as for the timeouts above.
  auto backoff = base::ParseDuration(t.MaxBackoffText);
  ASSERT_TRUE(backoff.has_value()) << t.MaxBackoffText;
  EXPECT_EQ(*backoff, defaults.Telemetry.MaxBackoff);
}

}  // namespace
}  // namespace tapwise::config
