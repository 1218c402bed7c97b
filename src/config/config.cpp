/*
 * Builds the configuration in layers, where a later layer overwrites an earlier one. Load first
 * lets the dotenv files add variables, then reads the settings file into the record, applies the
 * environment over it, and lastly applies the time-outs and the retention age that the file holds
 * as text. Values in the environment or in those texts that cannot be used leave the field as it
 * was and add a warning to the shared SettingsReport. The record's origin is filled in at the end,
 * when the port is settled.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "base/duration.h"
#include "base/file.h"
#include "base/path.h"
#include "config/dotenv.h"
#include "config/locate.h"

namespace tapwise::config {
namespace {

// The variable's value when it is set and non-empty.
const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  // Set but empty counts as unset, so an empty variable cannot clear a field.
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// A retention age as it is written: "none", whole days ("30d"), or a duration.
std::string RetentionText(int64_t age) {
  constexpr int64_t kDay = 24 * base::kHour;
  if (age <= 0) return "none";
  // 48 hours become "2d", while 36 hours are not whole days and are written as a duration.
  if (age % kDay == 0) return std::to_string(age / kDay) + "d";
  return base::ShortDurationText(age);
}

// Reads the variables over the record; a non-empty value that cannot be used keeps the
// field and is reported with the value kept.
class EnvReader {
 public:
  // The report may be null, in which case Check stays silent.
  explicit EnvReader(SettingsReport* report) : report_(report) {}

  void Text(const char* name, std::string* field) {
    if (const char* value = NonEmptyEnv(name)) *field = value;
  }

  void Int(const char* name, int64_t* field) {
    // The current value serves as the fallback, so an unusable variable leaves the field
    // unchanged.
    const int64_t kept = *field;
    *field = getInt(name, kept);
    // An unchanged field is ambiguous: the variable was unset, unusable, or equal to the current
    // value. IsInt tells the last case apart: with a field of 5, "5" brings no warning but "abc"
    // does.
    if (*field == kept) Check(name, IsInt(name), "a whole number", std::to_string(kept));
  }

  // A byte count that must be positive.
  void Positive(const char* name, int64_t* field) {
    // With 0 as the fallback, unset, unreadable, zero and negative values all take the else
    // branch, where Check drops the unset ones.
    const int64_t value = getInt(name, 0);
    if (value > 0) {
      *field = value;
    } else {
      Check(name, false, "a positive whole number", std::to_string(*field));
    }
  }

  // A retention age (ParseRetention).
  void Retention(const char* name, int64_t* field) {
    const char* value = NonEmptyEnv(name);
    if (value == nullptr) return;
    // Tests whether a value was parsed, not whether it is non-zero: "0d" is accepted and stores 0.
    if (auto age = ParseRetention(value)) {
      *field = *age;
    } else {
      Check(name, false, "a retention age (such as 30d or 12h)", RetentionText(*field));
    }
  }
  void Duration(const char* name, int64_t* field) {
    const char* value = NonEmptyEnv(name);
    if (value == nullptr) return;
    if (auto d = base::ParseDuration(value)) {
      *field = *d;
    } else {
      Check(name, false, "a duration (such as 90s or 1h30m)", base::ShortDurationText(*field));
    }
  }

 private:
  // Parses with two different fallbacks: "7" gives 7 both times, while "abc" gives 0 and 1 and so
  // is no number.
  static bool IsInt(const char* name) { return getInt(name, 0) == getInt(name, 1); }

  // Reports a set variable whose value was not taken.
  void Check(const char* name, bool taken, std::string_view wanted, const std::string& kept) {
    const char* value = NonEmptyEnv(name);
    // An unset variable is not an error, so nothing is reported for it.
    if (taken || value == nullptr || report_ == nullptr) return;
    report_->warnings.push_back(std::string(name) + "=" + value + " is not " + std::string(wanted) +
                                "; using " + kept);
  }

  SettingsReport* report_;
};

// Step 1: ../.env, or .env when that fails. Variables already present are never replaced.
void LoadDotenvFiles() {
  // The second file is read only when the first fails. Its result is dropped because neither file
  // has to exist.
  if (!LoadDotenv(base::CleanPath("../.env"))) (void)LoadDotenv(".env");
}

// Must run after the settings file has been read, since each variable that is set and usable
// replaces the file's value. The fields the file holds as separate texts are applied later and win
// instead.
void ApplyEnvironment(Config& cfg, EnvReader& env) {
  env.Text("PORT", &cfg.Server.Port);
  env.Text("HOST", &cfg.Server.Host);
  env.Text("ALLOWED_ORIGINS", &cfg.Server.AllowedOrigins);
  env.Text("ALLOWED_HOSTS", &cfg.Server.AllowedHosts);
  env.Text("TAPWISE_TOKEN", &cfg.Server.Token);
  env.Text("REQUIRE_TOKEN", &cfg.Server.RequireToken);
  env.Int("MAX_CONNECTIONS", &cfg.Server.Limits.Connections);
  env.Int("MAX_CONVERSATION_FILE_BYTES", &cfg.Server.Limits.ConversationFileBytes);
  env.Duration("READ_TIMEOUT", &cfg.Server.ReadTimeout);
  env.Duration("WRITE_TIMEOUT", &cfg.Server.WriteTimeout);
  env.Duration("IDLE_TIMEOUT", &cfg.Server.IdleTimeout);
  env.Duration("UPSTREAM_TIMEOUT", &cfg.Server.UpstreamTimeout);
  env.Positive("MAX_RESPONSE_BYTES", &cfg.Server.MaxResponseBytes);
  env.Positive("MAX_INFLIGHT_BODY_BYTES", &cfg.Server.MaxInflightBodyBytes);
  env.Duration("SHUTDOWN_TIMEOUT", &cfg.Server.ShutdownTimeout);
  env.Text("ANTHROPIC_FORWARD_URL", &cfg.Providers.Anthropic.BaseURL);
  env.Text("ANTHROPIC_VERSION", &cfg.Providers.Anthropic.Version);
  env.Text("ANTHROPIC_API_KEY", &cfg.Providers.Anthropic.APIKey);
  env.Int("ANTHROPIC_MAX_RETRIES", &cfg.Providers.Anthropic.MaxRetries);
  env.Text("OPENAI_BASE_URL", &cfg.Providers.OpenAI.BaseURL);
  env.Text("OPENAI_API_KEY", &cfg.Providers.OpenAI.APIKey);
  env.Text("DB_PATH", &cfg.Storage.DBPath);
  env.Int("RECORD_QUEUE_BYTES", &cfg.Storage.QueueBytes);
  env.Duration("RECORD_COMMIT_WAIT", &cfg.Storage.CommitWait);
  env.Int("RECORD_MAX_RESPONSE_BYTES", &cfg.Storage.MaxResponseBytes);
  env.Retention("RETENTION", &cfg.Storage.Retention);
  env.Int("MAX_HISTORY_BYTES", &cfg.Storage.MaxBytes);
  env.Text("DATABASE_URL", &cfg.Storage.DatabaseURL);
  env.Text("TAPWISE_USER", &cfg.Storage.User);
  env.Text("TAPWISE_INSTANCE", &cfg.Storage.Instance);
  TelemetryConfig& t = cfg.Telemetry;
  env.Text("OTEL_EXPORTER_OTLP_ENDPOINT", &t.Endpoint);
  env.Text("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", &t.TracesEndpoint);
  env.Text("OTEL_EXPORTER_OTLP_HEADERS", &t.Headers);
  env.Text("OTEL_SERVICE_NAME", &t.ServiceName);
  env.Text("OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT", &t.CaptureContent);
  env.Positive("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", &t.BatchSize);
  env.Positive("OTEL_BSP_SCHEDULE_DELAY", &t.ScheduleDelayMs);
  env.Positive("OTEL_EXPORTER_OTLP_TIMEOUT", &t.TimeoutMs);
  env.Duration("TAPWISE_OTLP_MAX_BACKOFF", &t.MaxBackoff);
}

std::string HostName() {
  // The buffer is zeroed and its last byte withheld from gethostname, so the name is terminated
  // even if the system cuts it.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// Who and which process the records name, when neither the file nor the environment said.
void DefaultRecordOrigin(StorageConfig& storage, const std::string& port) {
  // Tries USER, then LOGNAME, then "unknown", and adds the host: with neither set on host "box"
  // the result is "unknown@box".
  if (storage.User.empty()) {
    const char* user = NonEmptyEnv("USER");
    if (user == nullptr) user = NonEmptyEnv("LOGNAME");
    storage.User = std::string(user != nullptr ? user : "unknown") + "@" + HostName();
  }
  // Uses the port to tell apart processes on one host, such as "box:8080", so the port must be
  // final by now.
  if (storage.Instance.empty()) storage.Instance = HostName() + ":" + port;
}

// A valid time-out text from the file wins over the environment; an invalid one is ignored
// and reported with the value used instead.
void ApplyFileTimeout(const std::string& text, std::string_view key, int64_t* field,
                      SettingsReport* report) {
  // An empty text means the file gave no value, and whatever the environment or the default set
  // stays.
  if (text.empty()) return;
  if (auto d = base::ParseDuration(text)) {
    *field = *d;
  } else if (report != nullptr) {
    // The field has not been touched, so the warning names the value that is really in effect.
    report->warnings.push_back(report->config_file + ": " + std::string(key) + ": \"" + text +
                               "\" is not a duration (such as 90s or 1h30m); using " +
                               base::ShortDurationText(*field));
  }
}

// storage.retention from the file, over the variable; an invalid one is reported.
void ApplyFileRetention(const std::string& text, int64_t* field, SettingsReport* report) {
  // As for the time-outs, no text in the file leaves the field alone.
  if (text.empty()) return;
  if (auto age = ParseRetention(text)) {
    *field = *age;
  } else if (report != nullptr) {
    report->warnings.push_back(report->config_file + ": storage.retention: \"" + text +
                               "\" is not a retention age (such as 30d or 12h); using " +
                               RetentionText(*field));
  }
}

}  // namespace

std::string TelemetryConfig::TracesURL() const {
  // The specific endpoint is used exactly as given; only the general one gets the path appended.
  // With neither set the result is empty.
  if (!TracesEndpoint.empty()) return TracesEndpoint;
  if (Endpoint.empty()) return "";
  // Trailing slashes are removed from a copy, so the joined address has a single one before "v1".
  std::string base = Endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1/traces";
}

// Accepts a whole number of days or whatever ParseDuration reads, and returns nanosecond counts or
// nothing. Zero is a valid age, shown as "none" by RetentionText.
std::optional<int64_t> ParseRetention(std::string_view text) {
  int64_t age = 0;
  if (text.ends_with('d')) {
    // Whole days, the unit retention is mostly given in.
    const std::string_view days = text.substr(0, text.size() - 1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(days.data(), days.data() + days.size(), n);
    // The number must fill the whole text before the "d": "1.5d" stops at the point and is
    // refused, and a bare "d" has no digits. The limit is tested by division because the
    // multiplication below could overflow.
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
  // The day branch has already refused negatives; this catches a negative duration.
  if (age < 0) return std::nullopt;
  return age;
}

// Falls back silently on an unusable value, unlike EnvReader, which reports it.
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
  // Reading s[0] is allowed because the value is non-empty. The sign is taken off by hand, since
  // from_chars does not accept a leading "+", nor a "-" for an unsigned type.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Refuses a sign alone, a second sign, spaces and trailing text, such as "+-5" or "10k".
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return fallback;
  // Read the magnitude unsigned so that -9223372036854775808 is accepted.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // Digits alone can still exceed 64 bits, which from_chars reports as an error.
  if (ec != std::errc() || end != s.data() + s.size()) return fallback;
  if (neg) {
    // A negative number may reach 2^63, one more than a positive one.
    if (magnitude > uint64_t{1} << 63) return fallback;
    // Subtracting in unsigned arithmetic wraps instead of overflowing: for "-5" it gives 2^64 - 5,
    // which converts to -5.
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return fallback;
  return static_cast<int64_t>(magnitude);
}

std::shared_ptr<const Config> Load(std::string_view argv0, SettingsReport* report) {
  // Comes first, because variables added by these files must be visible to the reads of the
  // environment below.
  LoadDotenvFiles();
  auto cfg = std::make_shared<Config>();
  // The report is written to without a null test, so the caller has to pass one.
  report->config_file = base::AbsolutePath(LocateConfigFile(argv0));
  struct stat st {};
  // Means only that the path exists. A file that exists but cannot be read counts as found and
  // gets a warning below.
  report->config_found = ::stat(report->config_file.c_str(), &st) == 0;
  if (report->config_found) {
    if (auto text = base::ReadFile(report->config_file); text) {
      (void)cfg->LoadFromText(*text, report, report->config_file);
    } else {
      report->warnings.push_back(report->config_file + ": " + text.error().message() +
                                 "; none of its settings are used");
    }
  }
  EnvReader env(report);
  ApplyEnvironment(*cfg, env);
  // These copies are taken after the environment was applied; taken earlier, they would miss
  // ANTHROPIC_FORWARD_URL and the other overrides.
  cfg->Anthropic.BaseURL = cfg->Providers.Anthropic.BaseURL;
  cfg->Anthropic.Version = cfg->Providers.Anthropic.Version;
  cfg->Anthropic.MaxRetries = cfg->Providers.Anthropic.MaxRetries;
  // Runs after the environment so that the file wins: with READ_TIMEOUT=30s and "90s" in the file,
  // the read time-out is 90 seconds. An invalid text leaves the 30 seconds and adds a warning.
  const auto& t = cfg->Server.Timeouts;
  ApplyFileTimeout(t.Read, "server.timeouts.read", &cfg->Server.ReadTimeout, report);
  ApplyFileTimeout(t.Write, "server.timeouts.write", &cfg->Server.WriteTimeout, report);
  ApplyFileTimeout(t.Idle, "server.timeouts.idle", &cfg->Server.IdleTimeout, report);
  ApplyFileTimeout(t.Upstream, "server.timeouts.upstream", &cfg->Server.UpstreamTimeout, report);
  ApplyFileTimeout(t.Shutdown, "server.timeouts.shutdown", &cfg->Server.ShutdownTimeout, report);
  ApplyFileTimeout(cfg->Storage.CommitWaitText, "storage.commit_wait", &cfg->Storage.CommitWait,
                   report);
  ApplyFileTimeout(cfg->Telemetry.MaxBackoffText, "telemetry.max_backoff",
                   &cfg->Telemetry.MaxBackoff, report);
  ApplyFileRetention(cfg->Storage.RetentionText, &cfg->Storage.Retention, report);
  // Last, so that only names left empty by both the file and the environment are filled in, with
  // the final port.
  DefaultRecordOrigin(cfg->Storage, cfg->Server.Port);
  return cfg;
}

}  // namespace tapwise::config
