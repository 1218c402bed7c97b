#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "support/process.h"

namespace tapwise::config {
namespace {

using base::kMinute;
using base::kSecond;

// Every variable Load reads, plus the ones the .env files of these tests set.
const char* const kVariables[] = {
    "PORT",
    "HOST",
    "ALLOWED_ORIGINS",
    "ALLOWED_HOSTS",
    "READ_TIMEOUT",
    "WRITE_TIMEOUT",
    "IDLE_TIMEOUT",
    "UPSTREAM_TIMEOUT",
    "SHUTDOWN_TIMEOUT",
    "RECORD_QUEUE_BYTES",
    "RECORD_MAX_RESPONSE_BYTES",
    "RECORD_COMMIT_WAIT",
    "ANTHROPIC_FORWARD_URL",
    "ANTHROPIC_VERSION",
    "ANTHROPIC_MAX_RETRIES",
    "OPENAI_BASE_URL",
    "OPENAI_API_KEY",
    "DB_PATH",
    "TAPWISE_TOKEN",
    "REQUIRE_TOKEN",
    "MAX_CONNECTIONS",
    "MAX_CONVERSATION_FILE_BYTES",
    "MAX_RESPONSE_BYTES",
    "MAX_INFLIGHT_BODY_BYTES",
    "TW_FROM_PARENT",
    "TW_FROM_LOCAL",
    "OTEL_EXPORTER_OTLP_ENDPOINT",
    "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
    "OTEL_EXPORTER_OTLP_HEADERS",
    "OTEL_SERVICE_NAME",
    "OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT",
    "OTEL_BSP_MAX_EXPORT_BATCH_SIZE",
    "OTEL_BSP_SCHEDULE_DELAY",
    "OTEL_EXPORTER_OTLP_TIMEOUT",
    "TAPWISE_OTLP_MAX_BACKOFF",
};

// Runs each test in <tmp>/a/b/work with the variables above removed; ../.env is then
// <tmp>/a/b/.env and no config.yaml exists unless a test writes one.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* v = std::getenv(name);
      // The text is copied before the variable is removed, since the pointer from getenv need not
      // stay valid after that. nullopt records "was not set", which differs from an empty value.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    char cwd[PATH_MAX];
    // A fatal failure in SetUp makes the framework skip the test body, so no test goes on in the
    // wrong directory.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    work_ = root_.path() + "/a/b/work";
    // The tree is deep enough that ../.env and even ../../config.yaml stay inside the temporary
    // root.
    std::filesystem::create_directories(work_);
    ASSERT_EQ(::chdir(work_.c_str()), 0);
  }

  // Goes back to the old directory before root_ is destroyed, then undoes both the removals of
  // SetUp and whatever a test or a loaded .env file set under these names.
  void TearDown() override {
    EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Writes a file relative to the working directory ("../.env", "config.yaml").
  void WriteHere(const std::string& relative, const std::string& content) {
    // The ".." stays in the path and is resolved by the file system: "a/b/work/../.env" is
    // a/b/.env.
    root_.Write("a/b/work/" + relative, content);
  }

  // An invocation path whose ../config.yaml is <tmp>/app/config.yaml, written when given.
  std::string Program(const char* yaml = nullptr) {
    // Passing null writes nothing but does not delete a file from an earlier call, so a test that
    // calls this repeatedly has to remove it itself. The program is not created either; Load gets
    // just its path.
    if (yaml) root_.Write("app/config.yaml", yaml);
    return root_.path() + "/app/bin/tapwise";
  }

  testing::TempDir root_;
  std::string work_;
  SettingsReport report_;

 private:
  std::string old_cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LoadTest, DefaultsWithNothingAround) {
  auto cfg = Load(Program(), &report_);
  EXPECT_EQ(cfg->Server.Port, "3001");
  EXPECT_EQ(cfg->Server.Host, "");
  EXPECT_EQ(cfg->Server.AllowedOrigins, "");
  EXPECT_EQ(cfg->Server.AllowedHosts, "");
  EXPECT_EQ(cfg->Server.Token, "");
  EXPECT_EQ(cfg->Server.RequireToken, "false");
  EXPECT_EQ(cfg->Server.Limits.Connections, 4096);
  EXPECT_EQ(cfg->Server.Limits.ConversationFileBytes, int64_t{2} << 30);
  EXPECT_EQ(cfg->Server.ReadTimeout, 10 * kMinute);
  EXPECT_EQ(cfg->Server.WriteTimeout, 10 * kMinute);
  EXPECT_EQ(cfg->Server.IdleTimeout, 10 * kMinute);
  EXPECT_EQ(cfg->Server.UpstreamTimeout, 5 * kMinute);
  EXPECT_EQ(cfg->Server.Timeouts.Read, "");
  EXPECT_EQ(cfg->Providers.Anthropic.BaseURL, "https://api.anthropic.com");
  EXPECT_EQ(cfg->Providers.Anthropic.Version, "2023-06-01");
  EXPECT_EQ(cfg->Providers.Anthropic.MaxRetries, 3);
  EXPECT_EQ(cfg->Providers.OpenAI.BaseURL, "https://api.openai.com");
  EXPECT_EQ(cfg->Providers.OpenAI.APIKey, "");
  EXPECT_EQ(cfg->Storage.DBPath, "requests.db");
  EXPECT_EQ(cfg->Storage.RequestsDir, "");
  EXPECT_TRUE(cfg->Subagents.Mappings.empty());
  EXPECT_EQ(cfg->Anthropic.BaseURL, cfg->Providers.Anthropic.BaseURL);
  EXPECT_EQ(cfg->Anthropic.Version, "2023-06-01");
  EXPECT_EQ(cfg->Anthropic.MaxRetries, 3);
}

// One row of the Precedence table. The variables in env are set before Load runs and are still set
// when check is called, so a check may look at the environment as well as the record.
struct PrecedenceCase {
  const char* name;
  const char* parent_dotenv;  // ../.env, none when null
  const char* local_dotenv;   // .env, none when null
  const char* yaml;           // config.yaml beside the program, none when null
  std::vector<std::pair<const char*, const char*>> env;
  std::function<void(const Config&)> check;
};

// The marker keeps a missing variable apart from one that is set but empty; the rows about empty
// variables rely on the difference.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

TEST_F(LoadTest, Precedence) {
  const PrecedenceCase cases[] = {
      {"../.env wins and .env is then not read",
       "TW_FROM_PARENT=p\nPORT=5000\n",
       "TW_FROM_LOCAL=l\nPORT=6000\n",
       nullptr,
       {},
       [](const Config& c) {
         EXPECT_EQ(c.Server.Port, "5000");
         EXPECT_EQ(Env("TW_FROM_PARENT"), "p");
         EXPECT_EQ(Env("TW_FROM_LOCAL"), "<unset>");
       }},
      {"malformed ../.env sets nothing and .env is loaded",
       "TW_FROM_PARENT=p\nbad line\n",
       "TW_FROM_LOCAL=l\nPORT=6000\n",
       nullptr,
       {},
       [](const Config& c) {
         EXPECT_EQ(c.Server.Port, "6000");
         EXPECT_EQ(Env("TW_FROM_PARENT"), "<unset>");
         EXPECT_EQ(Env("TW_FROM_LOCAL"), "l");
       }},
      {"environment beats .env",
       nullptr,
       "PORT=5000\n",
       nullptr,
       {{"PORT", "4000"}},
       [](const Config& c) { EXPECT_EQ(c.Server.Port, "4000"); }},
      {"empty variable keeps .env out, file value stands",
       nullptr,
       "PORT=5000\n",
       "server:\n  port: 8080\n",
       {{"PORT", ""}},
       [](const Config& c) {
         EXPECT_EQ(c.Server.Port, "8080");
         EXPECT_EQ(Env("PORT"), "");
       }},
      {"empty variable keeps .env out, default stands",
       nullptr,
       "PORT=5000\n",
       nullptr,
       {{"PORT", ""}},
       [](const Config& c) { EXPECT_EQ(c.Server.Port, "3001"); }},
      {".env beats the file",
       nullptr,
       "DB_PATH=env.db\n",
       "storage:\n  db_path: file.db\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.Storage.DBPath, "env.db"); }},
      {"recorder settings from the file, the environment winning",
       nullptr,
       nullptr,
       "storage:\n  queue_bytes: 1048576\n  max_response_bytes: 65536\n  commit_wait: 50ms\n"
       "server:\n  timeouts:\n    shutdown: 2s\n",
       {{"RECORD_MAX_RESPONSE_BYTES", "131072"},
        {"SHUTDOWN_TIMEOUT", "9s"},
        {"RECORD_COMMIT_WAIT", "1s"}},
       [](const Config& c) {
         EXPECT_EQ(c.Storage.CommitWait, 50'000'000);  // a valid file duration wins
         EXPECT_EQ(c.Storage.QueueBytes, 1048576);
         EXPECT_EQ(c.Storage.MaxResponseBytes, 131072);
         EXPECT_EQ(c.Server.ShutdownTimeout, 2'000'000'000);  // a valid file time-out wins
       }},
      {"recorder defaults and an unusable variable",
       nullptr,
       nullptr,
       nullptr,
       {{"RECORD_QUEUE_BYTES", "lots"},
        {"RECORD_MAX_RESPONSE_BYTES", ""},
        {"SHUTDOWN_TIMEOUT", ""}},
       [](const Config& c) {
         EXPECT_EQ(c.Storage.QueueBytes, int64_t{256} << 20);
         EXPECT_EQ(c.Storage.MaxResponseBytes, int64_t{64} << 20);
         EXPECT_EQ(c.Server.ShutdownTimeout, 30'000'000'000);
         EXPECT_EQ(c.Storage.CommitWait, 20'000'000);
       }},
      {"telemetry off by default",
       nullptr,
       nullptr,
       nullptr,
       {},
       [](const Config& c) {
         EXPECT_EQ(c.Telemetry.TracesURL(), "");
         EXPECT_EQ(c.Telemetry.ServiceName, "tapwise");
         EXPECT_FALSE(c.Telemetry.CapturesContent());
         EXPECT_EQ(c.Telemetry.MaxBackoff, 30'000'000'000);
       }},
      {"telemetry from the file: the traces path is added to the base endpoint",
       nullptr,
       nullptr,
       "telemetry:\n  endpoint: http://collector:4318/\n  service_name: svc\n"
       "  capture_content: true\n  batch_size: 7\n  max_backoff: 2s\n",
       {{"TAPWISE_OTLP_MAX_BACKOFF", "9s"}},
       [](const Config& c) {
         EXPECT_EQ(c.Telemetry.TracesURL(), "http://collector:4318/v1/traces");
         EXPECT_EQ(c.Telemetry.ServiceName, "svc");
         EXPECT_TRUE(c.Telemetry.CapturesContent());
         EXPECT_EQ(c.Telemetry.BatchSize, 7);
         EXPECT_EQ(c.Telemetry.MaxBackoff, 2'000'000'000);  // a valid file duration wins
       }},
      {"telemetry variables: the traces endpoint is used as given",
       nullptr,
       nullptr,
       "telemetry:\n  endpoint: http://file:4318\n",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://env:4318"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://env:4318/custom"},
        {"OTEL_SERVICE_NAME", "from-env"},
        {"OTEL_BSP_SCHEDULE_DELAY", "100"},
        {"OTEL_EXPORTER_OTLP_TIMEOUT", "0"}},
       [](const Config& c) {
         EXPECT_EQ(c.Telemetry.Endpoint, "http://env:4318");
         EXPECT_EQ(c.Telemetry.TracesURL(), "http://env:4318/custom");
         EXPECT_EQ(c.Telemetry.ServiceName, "from-env");
         EXPECT_EQ(c.Telemetry.ScheduleDelayMs, 100);
         EXPECT_EQ(c.Telemetry.TimeoutMs, 10000);  // not positive: the default stands
       }},
      {"environment beats the file port",
       nullptr,
       nullptr,
       "server:\n  port: 8080\n",
       {{"PORT", "9000"}},
       [](const Config& c) { EXPECT_EQ(c.Server.Port, "9000"); }},
      {"file port literal",
       nullptr,
       nullptr,
       "server:\n  port: 8080\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.Server.Port, "8080"); }},
      {"text variables are not trimmed",
       nullptr,
       nullptr,
       nullptr,
       {{"OPENAI_API_KEY", " k "},
        {"HOST", "0.0.0.0"},
        {"ALLOWED_ORIGINS", "*"},
        {"ALLOWED_HOSTS", "box.lan"}},
       [](const Config& c) {
         EXPECT_EQ(c.Providers.OpenAI.APIKey, " k ");
         EXPECT_EQ(c.Server.Host, "0.0.0.0");
         EXPECT_EQ(c.Server.AllowedOrigins, "*");
         EXPECT_EQ(c.Server.AllowedHosts, "box.lan");
       }},
      {"access and limit settings from the file",
       nullptr,
       nullptr,
       "server:\n  token: file-token\n  require_token: true\n  limits:\n"
       "    connections: 12\n    conversation_file_bytes: 0x100000\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.Server.Token, "file-token");
         EXPECT_EQ(c.Server.RequireToken, "true");
         EXPECT_EQ(c.Server.Limits.Connections, 12);
         EXPECT_EQ(c.Server.Limits.ConversationFileBytes, 1 << 20);
       }},
      {"access and limit variables beat the file",
       nullptr,
       nullptr,
       "server:\n  token: file-token\n  limits:\n    connections: 12\n",
       {{"TAPWISE_TOKEN", "env-token"},
        {"REQUIRE_TOKEN", "1"},
        {"MAX_CONNECTIONS", "7"},
        {"MAX_CONVERSATION_FILE_BYTES", "4096"}},
       [](const Config& c) {
         EXPECT_EQ(c.Server.Token, "env-token");
         EXPECT_EQ(c.Server.RequireToken, "1");
         EXPECT_EQ(c.Server.Limits.Connections, 7);
         EXPECT_EQ(c.Server.Limits.ConversationFileBytes, 4096);
       }},
      {"valid file time-out beats the variable",
       nullptr,
       nullptr,
       "server:\n  timeouts:\n    read: 30s\n    upstream: 45s\n",
       {{"READ_TIMEOUT", "5m"}, {"UPSTREAM_TIMEOUT", "1m"}},
       [](const Config& c) {
         EXPECT_EQ(c.Server.ReadTimeout, 30 * kSecond);
         EXPECT_EQ(c.Server.UpstreamTimeout, 45 * kSecond);
       }},
      {"file time-out without unit falls back to the variable",
       nullptr,
       nullptr,
       "server:\n  timeouts:\n    read: 30\n    write: 30\n",
       {{"READ_TIMEOUT", "5m"}},
       [](const Config& c) {
         EXPECT_EQ(c.Server.ReadTimeout, 5 * kMinute);
         EXPECT_EQ(c.Server.WriteTimeout, 10 * kMinute);
         EXPECT_EQ(c.Server.Timeouts.Read, "30");
       }},
      {"time-out variables from .env",
       nullptr,
       "IDLE_TIMEOUT=90s\nUPSTREAM_TIMEOUT=2m\n",
       nullptr,
       {},
       [](const Config& c) {
         EXPECT_EQ(c.Server.IdleTimeout, 90 * kSecond);
         EXPECT_EQ(c.Server.UpstreamTimeout, 2 * kMinute);
       }},
      {"invalid time-out variable ignored",
       nullptr,
       nullptr,
       nullptr,
       {{"READ_TIMEOUT", "abc"}, {"WRITE_TIMEOUT", "-1s"}},
       [](const Config& c) {
         EXPECT_EQ(c.Server.ReadTimeout, 10 * kMinute);
         EXPECT_EQ(c.Server.WriteTimeout, -kSecond);  // syntax only, no range check
       }},
      {"invalid variable keeps the file value",
       nullptr,
       nullptr,
       "server:\n  timeouts:\n    idle: 1m\n",
       {{"IDLE_TIMEOUT", "abc"}},
       [](const Config& c) { EXPECT_EQ(c.Server.IdleTimeout, kMinute); }},
      {"max retries not a number",
       nullptr,
       nullptr,
       "providers:\n  anthropic:\n    max_retries: 5\n",
       {{"ANTHROPIC_MAX_RETRIES", "x"}},
       [](const Config& c) {
         EXPECT_EQ(c.Providers.Anthropic.MaxRetries, 5);
         EXPECT_EQ(c.Anthropic.MaxRetries, 5);
       }},
      {"max retries negative",
       nullptr,
       nullptr,
       nullptr,
       {{"ANTHROPIC_MAX_RETRIES", "-1"}},
       [](const Config& c) {
         EXPECT_EQ(c.Providers.Anthropic.MaxRetries, -1);
         EXPECT_EQ(c.Anthropic.MaxRetries, -1);
       }},
      {"forward URL copied into Anthropic",
       nullptr,
       nullptr,
       "providers:\n  anthropic:\n    base_url: http://file\n    version: 2024-01-01\n",
       {{"ANTHROPIC_FORWARD_URL", "http://127.0.0.1:9"}},
       [](const Config& c) {
         EXPECT_EQ(c.Providers.Anthropic.BaseURL, "http://127.0.0.1:9");
         EXPECT_EQ(c.Anthropic.BaseURL, "http://127.0.0.1:9");
         EXPECT_EQ(c.Anthropic.Version, "2024-01-01");
       }},
      {"repeated server key ignores the section",
       nullptr,
       nullptr,
       "server:\n  port: 1111\n  port: 2222\n  timeouts:\n    read: 1s\n"
       "storage:\n  db_path: kept.db\n",
       {{"READ_TIMEOUT", "2m"}},
       [](const Config& c) {
         EXPECT_EQ(c.Server.Port, "3001");
         EXPECT_EQ(c.Server.ReadTimeout, 2 * kMinute);
         EXPECT_EQ(c.Storage.DBPath, "kept.db");
       }},
      {"version date kept literally",
       nullptr,
       nullptr,
       "providers:\n  anthropic:\n    version: 2023-06-01\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.Providers.Anthropic.Version, "2023-06-01"); }},
      {"limits: defaults",
       nullptr,
       nullptr,
       nullptr,
       {},
       [](const Config& c) {
         EXPECT_EQ(c.Server.MaxResponseBytes, int64_t{256} << 20);
         EXPECT_EQ(c.Server.MaxInflightBodyBytes, int64_t{1} << 30);
       }},
      {"limits: the file, then the environment over it; bad or non-positive values ignored",
       nullptr,
       nullptr,
       "server:\n  limits:\n    response: 1000\n    request_bodies: 0x800\n",
       {{"MAX_RESPONSE_BYTES", "5000"}, {"MAX_INFLIGHT_BODY_BYTES", "-1"}},
       [](const Config& c) {
         EXPECT_EQ(c.Server.MaxResponseBytes, 5000);
         EXPECT_EQ(c.Server.MaxInflightBodyBytes, 2048);
       }},
      {"limits: zero in the file and junk in the environment leave the defaults",
       nullptr,
       nullptr,
       "server:\n  limits:\n    response: 0\n    request_bodies: lots\n",
       {{"MAX_RESPONSE_BYTES", "12MB"}},
       [](const Config& c) {
         EXPECT_EQ(c.Server.MaxResponseBytes, int64_t{256} << 20);
         EXPECT_EQ(c.Server.MaxInflightBodyBytes, int64_t{1} << 30);
       }},
      {"subagent mappings from the file",
       nullptr,
       nullptr,
       "subagents:\n  mappings:\n    code-reviewer: gpt-4o\n",
       {},
       [](const Config& c) {
         ASSERT_EQ(c.Subagents.Mappings.size(), 1u);
         EXPECT_EQ(c.Subagents.Mappings.at("code-reviewer"), "gpt-4o");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : kVariables) ::unsetenv(name);
    std::filesystem::remove(root_.path() + "/a/b/.env");
    std::filesystem::remove(work_ + "/.env");
    std::filesystem::remove(root_.path() + "/app/config.yaml");
    if (c.parent_dotenv) WriteHere("../.env", c.parent_dotenv);
    if (c.local_dotenv) WriteHere(".env", c.local_dotenv);
    for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
    auto cfg = Load(Program(c.yaml), &report_);
    c.check(*cfg);
  }
}

TEST_F(LoadTest, ConfigBesideTheProgramBeforeTheWorkingDirectory) {
  WriteHere("config.yaml", "server:\n  port: 1002\n");
  auto cfg = Load(Program("server:\n  port: 1001\n"), &report_);
  EXPECT_EQ(cfg->Server.Port, "1001");
}

TEST_F(LoadTest, WorkingDirectoryCandidatesInOrder) {
  // The program's own candidate is missing: config.yaml, ../config.yaml, ../../config.yaml.
  WriteHere("../../config.yaml", "server:\n  port: 3\n");
  EXPECT_EQ(Load(Program(), &report_)->Server.Port, "3");
  WriteHere("../config.yaml", "server:\n  port: 2\n");
  EXPECT_EQ(Load(Program(), &report_)->Server.Port, "2");
  WriteHere("config.yaml", "server:\n  port: 1\n");
  EXPECT_EQ(Load(Program(), &report_)->Server.Port, "1");
}

TEST_F(LoadTest, RelativeInvocationPaths) {
  // "tapwise" found through the search path looks for ../config.yaml; "bin/tapwise" for
  // config.yaml in the working directory.
  WriteHere("../config.yaml", "server:\n  port: 2\n");
  WriteHere("config.yaml", "server:\n  port: 1\n");
  EXPECT_EQ(Load("tapwise", &report_)->Server.Port, "2");
  EXPECT_EQ(Load("bin/tapwise", &report_)->Server.Port, "1");
}

TEST_F(LoadTest, ExistingDirectoryCountsAsTheFile) {
  // A directory named config.yaml beside the program is chosen (and reads as nothing),
  // so the working directory's file is not used.
  std::filesystem::create_directories(root_.path() + "/app/config.yaml");
  WriteHere("config.yaml", "server:\n  port: 1\n");
  EXPECT_EQ(Load(Program(), &report_)->Server.Port, "3001");
}

// 99 is the fallback and marks a rejected text, as no accepted row has that value. "007" reads as
// decimal 7, while blanks, a lone sign, a fraction and a hexadecimal prefix are refused. The rows
// around 2^63 pin both ends of int64 and the first value past the upper one.
TEST(GetIntTest, Table) {
  const std::pair<const char*, int64_t> cases[] = {
      {"42", 42},
      {"+7", 7},
      {"-1", -1},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 99},
      {"x", 99},
      {"1.5", 99},
      {" 1", 99},
      {"1 ", 99},
      {"-", 99},
      {"0x10", 99},
      {"", 99},
  };
  for (const auto& [text, want] : cases) {
    ::setenv("TW_GETINT", text, 1);
    // Quotes around the text make leading or trailing blanks visible in a failure message.
    EXPECT_EQ(getInt("TW_GETINT", 99), want) << "'" << text << "'";
  }
  ::unsetenv("TW_GETINT");
  // With the variable gone the result is the same as for an empty one.
  EXPECT_EQ(getInt("TW_GETINT", 99), 99);
}

TEST(GetDurationTest, ValidEmptyAndInvalid) {
  ::setenv("TW_GETDURATION", "1h30m", 1);
  // One hour and thirty minutes are 90 minutes; the fallback of 5 ns could not be mistaken for it.
  EXPECT_EQ(getDuration("TW_GETDURATION", 5), 90 * kMinute);
  ::setenv("TW_GETDURATION", "30", 1);
  // A number without a unit is not a duration, so the fallback is returned rather than 30 of some
  // assumed unit.
  EXPECT_EQ(getDuration("TW_GETDURATION", 5), 5);
  ::setenv("TW_GETDURATION", "", 1);
  EXPECT_EQ(getDuration("TW_GETDURATION", 5), 5);
  ::unsetenv("TW_GETDURATION");
  EXPECT_EQ(getDuration("TW_GETDURATION", 5), 5);
}

}  // namespace
}  // namespace tapwise::config

namespace tapwise::config {
namespace {

TEST(ParseRetentionTest, DaysDurationsAndRefusals) {
  constexpr int64_t kDay = int64_t{24} * 3600 * 1'000'000'000;
  const struct {
    std::string text;
    std::optional<int64_t> age;
  } cases[] = {
      {"30d", 30 * kDay},
      {"0d", 0},
      {"12h", kDay / 2},
      {"1h30m", kDay / 16},
      {"0", 0},
      {"d", std::nullopt},
      {"-1d", std::nullopt},
      {"-5h", std::nullopt},
      {"1.5d", std::nullopt},
      {"3 weeks", std::nullopt},
      {"", std::nullopt},
      {"106752d", std::nullopt},  // beyond 64-bit nanoseconds
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRetention(c.text), c.age) << c.text;
}

}  // namespace
}  // namespace tapwise::config
