#include "config/config.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "base/duration.h"
#include "base/path.h"
#include "config/dotenv.h"
#include "config/locate.h"

namespace tapwise::config {
namespace {

// The variable's value when it is set and non-empty.
const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

void OverrideText(const char* name, std::string* field) {
  if (const char* value = NonEmptyEnv(name)) *field = value;
}

void OverridePositive(const char* name, int64_t* field) {
  int64_t value = getInt(name, 0);
  if (value > 0) *field = value;
}

// Step 1: ../.env, or .env when that fails. Variables already present are never replaced.
void LoadDotenvFiles() {
  if (!LoadDotenv(base::CleanPath("../.env"))) (void)LoadDotenv(".env");
}

void ApplyEnvironment(Config& cfg) {
  OverrideText("PORT", &cfg.Server.Port);
  OverrideText("HOST", &cfg.Server.Host);
  OverrideText("ALLOWED_ORIGINS", &cfg.Server.AllowedOrigins);
  OverrideText("ALLOWED_HOSTS", &cfg.Server.AllowedHosts);
  OverrideText("TAPWISE_TOKEN", &cfg.Server.Token);
  OverrideText("REQUIRE_TOKEN", &cfg.Server.RequireToken);
  cfg.Server.Limits.Connections = getInt("MAX_CONNECTIONS", cfg.Server.Limits.Connections);
  cfg.Server.Limits.ConversationFileBytes =
      getInt("MAX_CONVERSATION_FILE_BYTES", cfg.Server.Limits.ConversationFileBytes);
  cfg.Server.ReadTimeout = getDuration("READ_TIMEOUT", cfg.Server.ReadTimeout);
  cfg.Server.WriteTimeout = getDuration("WRITE_TIMEOUT", cfg.Server.WriteTimeout);
  cfg.Server.IdleTimeout = getDuration("IDLE_TIMEOUT", cfg.Server.IdleTimeout);
  cfg.Server.UpstreamTimeout = getDuration("UPSTREAM_TIMEOUT", cfg.Server.UpstreamTimeout);
  OverridePositive("MAX_RESPONSE_BYTES", &cfg.Server.MaxResponseBytes);
  OverridePositive("MAX_INFLIGHT_BODY_BYTES", &cfg.Server.MaxInflightBodyBytes);
  cfg.Server.ShutdownTimeout = getDuration("SHUTDOWN_TIMEOUT", cfg.Server.ShutdownTimeout);
  OverrideText("ANTHROPIC_FORWARD_URL", &cfg.Providers.Anthropic.BaseURL);
  OverrideText("ANTHROPIC_VERSION", &cfg.Providers.Anthropic.Version);
  OverrideText("ANTHROPIC_API_KEY", &cfg.Providers.Anthropic.APIKey);
  cfg.Providers.Anthropic.MaxRetries =
      getInt("ANTHROPIC_MAX_RETRIES", cfg.Providers.Anthropic.MaxRetries);
  OverrideText("OPENAI_BASE_URL", &cfg.Providers.OpenAI.BaseURL);
  OverrideText("OPENAI_API_KEY", &cfg.Providers.OpenAI.APIKey);
  OverrideText("DB_PATH", &cfg.Storage.DBPath);
  cfg.Storage.QueueBytes = getInt("RECORD_QUEUE_BYTES", cfg.Storage.QueueBytes);
  cfg.Storage.CommitWait = getDuration("RECORD_COMMIT_WAIT", cfg.Storage.CommitWait);
  cfg.Storage.MaxResponseBytes = getInt("RECORD_MAX_RESPONSE_BYTES", cfg.Storage.MaxResponseBytes);
  if (const char* retention = NonEmptyEnv("RETENTION")) {
    if (auto age = ParseRetention(retention)) cfg.Storage.Retention = *age;
  }
  cfg.Storage.MaxBytes = getInt("MAX_HISTORY_BYTES", cfg.Storage.MaxBytes);
  OverrideText("DATABASE_URL", &cfg.Storage.DatabaseURL);
  OverrideText("TAPWISE_USER", &cfg.Storage.User);
  OverrideText("TAPWISE_INSTANCE", &cfg.Storage.Instance);
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// Who and which process the records name, when neither the file nor the environment said.
void DefaultRecordOrigin(StorageConfig& storage, const std::string& port) {
  if (storage.User.empty()) {
    const char* user = NonEmptyEnv("USER");
    if (user == nullptr) user = NonEmptyEnv("LOGNAME");
    storage.User = std::string(user != nullptr ? user : "unknown") + "@" + HostName();
  }
  if (storage.Instance.empty()) storage.Instance = HostName() + ":" + port;
}

// A valid time-out text from the file wins over the environment; an invalid one is ignored.
void ApplyFileTimeout(const std::string& text, int64_t* field) {
  if (text.empty()) return;
  if (auto d = base::ParseDuration(text)) *field = *d;
}

}  // namespace

std::optional<int64_t> ParseRetention(std::string_view text) {
  int64_t age = 0;
  if (text.ends_with('d')) {
    // Whole days, the unit retention is mostly given in.
    const std::string_view days = text.substr(0, text.size() - 1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(days.data(), days.data() + days.size(), n);
    if (ec != std::errc() || end != days.data() + days.size() || n < 0 ||
        n > INT64_MAX / (24 * base::kHour)) {
      return std::nullopt;
    }
    age = n * 24 * base::kHour;
  } else if (auto d = base::ParseDuration(text)) {
    age = *d;
  } else {
    return std::nullopt;
  }
  if (age < 0) return std::nullopt;
  return age;
}

int64_t getDuration(const char* name, int64_t fallback) {
  const char* value = NonEmptyEnv(name);
  if (value == nullptr) return fallback;
  auto d = base::ParseDuration(value);
  return d ? *d : fallback;
}

int64_t getInt(const char* name, int64_t fallback) {
  const char* value = NonEmptyEnv(name);
  if (value == nullptr) return fallback;
  std::string_view s = value;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return fallback;
  // Read the magnitude unsigned so that -9223372036854775808 is accepted.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return fallback;
  if (neg) {
    if (magnitude > uint64_t{1} << 63) return fallback;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return fallback;
  return static_cast<int64_t>(magnitude);
}

std::shared_ptr<const Config> Load(std::string_view argv0) {
  LoadDotenvFiles();
  auto cfg = std::make_shared<Config>();
  (void)cfg->loadFromFile(LocateConfigFile(argv0));
  ApplyEnvironment(*cfg);
  cfg->Anthropic.BaseURL = cfg->Providers.Anthropic.BaseURL;
  cfg->Anthropic.Version = cfg->Providers.Anthropic.Version;
  cfg->Anthropic.MaxRetries = cfg->Providers.Anthropic.MaxRetries;
  ApplyFileTimeout(cfg->Server.Timeouts.Read, &cfg->Server.ReadTimeout);
  ApplyFileTimeout(cfg->Server.Timeouts.Write, &cfg->Server.WriteTimeout);
  ApplyFileTimeout(cfg->Server.Timeouts.Idle, &cfg->Server.IdleTimeout);
  ApplyFileTimeout(cfg->Server.Timeouts.Upstream, &cfg->Server.UpstreamTimeout);
  ApplyFileTimeout(cfg->Server.Timeouts.Shutdown, &cfg->Server.ShutdownTimeout);
  ApplyFileTimeout(cfg->Storage.CommitWaitText, &cfg->Storage.CommitWait);
  if (!cfg->Storage.RetentionText.empty()) {
    if (auto age = ParseRetention(cfg->Storage.RetentionText)) cfg->Storage.Retention = *age;
  }
  DefaultRecordOrigin(cfg->Storage, cfg->Server.Port);
  return cfg;
}

}  // namespace tapwise::config
