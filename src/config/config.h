// The proxy's configuration: built-in defaults, config.yaml, a .env file and the process
// environment merged once at start-up into one read-only record.
//
// A default-constructed Config holds the built-in defaults. Load() builds the record the
// program keeps for its whole run; sections are handed to services by reference and never
// change afterwards, so any number of threads may read them without locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/pricing.h"
#include "config/settings_report.h"

namespace tapwise::config {

inline constexpr int64_t kDefaultServerTimeout = 600'000'000'000;          // 10 minutes
inline constexpr int64_t kDefaultUpstreamTimeout = 300'000'000'000;        // 5 minutes
inline constexpr int64_t kDefaultShutdownTimeout = 30'000'000'000;         // 30 seconds
inline constexpr int64_t kDefaultMaxResponseBytes = int64_t{256} << 20;    // 256 MiB
inline constexpr int64_t kDefaultMaxInflightBodyBytes = int64_t{1} << 30;  // 1 GiB
inline constexpr const char* kDefaultAnthropicBaseURL = "https://api.anthropic.com";
inline constexpr const char* kDefaultOpenAIBaseURL = "https://api.openai.com";

// The time-outs as duration texts, exactly as config.yaml writes them; empty unless set.
struct TimeoutsConfig {
  std::string Read;      // server.timeouts.read
  std::string Write;     // server.timeouts.write
  std::string Idle;      // server.timeouts.idle
  std::string Upstream;  // server.timeouts.upstream
  std::string Shutdown;  // server.timeouts.shutdown
};

struct LimitsConfig {
  // server.limits.connections, MAX_CONNECTIONS: open client connections at once; more are
  // answered 503. 0 or less: no limit.
  int64_t Connections = 4096;
  // server.limits.conversation_file_bytes, MAX_CONVERSATION_FILE_BYTES: the most of one
  // conversation log that is read; a longer file is listed as too large.
  int64_t ConversationFileBytes = int64_t{2} << 30;
};

struct ServerConfig {
  std::string Port = "3001";  // server.port, PORT
  // server.host, HOST: the listen address; empty means loopback only (127.0.0.1 and ::1).
  std::string Host;
  // server.allowed_origins, ALLOWED_ORIGINS: comma-separated browser origins; empty means
  // loopback origins only, "*" every origin.
  std::string AllowedOrigins;
  // server.allowed_hosts, ALLOWED_HOSTS: comma-separated extra Host names accepted while
  // listening on loopback.
  std::string AllowedHosts;
  // server.token, TAPWISE_TOKEN: the access token required while exposed; empty means one
  // generated at first start and kept in a file beside the database.
  std::string Token;
  // server.require_token, REQUIRE_TOKEN: "true" applies the rules for a non-loopback listen
  // address (token, no "*" origin) on loopback too.
  std::string RequireToken = "false";
  LimitsConfig Limits;      // server.limits
  TimeoutsConfig Timeouts;  // server.timeouts
  // Derived by Load, in nanoseconds.
  int64_t ReadTimeout = kDefaultServerTimeout;
  int64_t WriteTimeout = kDefaultServerTimeout;
  int64_t IdleTimeout = kDefaultServerTimeout;
  // The wait for an upstream answer head, and the longest upstream silence.
  int64_t UpstreamTimeout = kDefaultUpstreamTimeout;
  // server.limits.response, MAX_RESPONSE_BYTES: the largest whole answer, decoded, that is
  // relayed. server.limits.request_bodies, MAX_INFLIGHT_BODY_BYTES: the request bodies held
  // at once. Bytes; a value that is not positive leaves the default.
  int64_t MaxResponseBytes = kDefaultMaxResponseBytes;
  int64_t MaxInflightBodyBytes = kDefaultMaxInflightBodyBytes;
  // SHUTDOWN_TIMEOUT: how long a shutdown waits for requests in flight before cutting them.
  int64_t ShutdownTimeout = kDefaultShutdownTimeout;
};

struct AnthropicProviderConfig {
  std::string BaseURL = kDefaultAnthropicBaseURL;  // base_url, ANTHROPIC_FORWARD_URL
  std::string Version = "2023-06-01";              // version, ANTHROPIC_VERSION
  int64_t MaxRetries = 3;                          // max_retries, ANTHROPIC_MAX_RETRIES
  // api_key, ANTHROPIC_API_KEY: the key a replay sends when its caller gives none; proxied
  // requests always carry their client's own.
  std::string APIKey;
};

struct OpenAIProviderConfig {
  std::string BaseURL = kDefaultOpenAIBaseURL;  // base_url, OPENAI_BASE_URL
  std::string APIKey;                           // api_key, OPENAI_API_KEY
};

struct ProvidersConfig {
  AnthropicProviderConfig Anthropic;  // providers.anthropic
  OpenAIProviderConfig OpenAI;        // providers.openai
};

inline constexpr int64_t kDefaultRecordQueueBytes = int64_t{256} << 20;
inline constexpr int64_t kDefaultMaxRecordedResponseBytes = int64_t{64} << 20;
inline constexpr int64_t kDefaultRecordCommitWait = 20'000'000;  // 20 ms

struct StorageConfig {
  std::string RequestsDir;             // storage.requests_dir
  std::string DBPath = "requests.db";  // storage.db_path, DB_PATH
  // storage.database_url, DATABASE_URL: a postgres:// or postgresql:// URL selects the
  // PostgreSQL store (team mode); empty keeps the SQLite file at DBPath. Holds the password:
  // show it only through RedactDatabaseURL.
  std::string DatabaseURL;
  // storage.user, TAPWISE_USER: who sent the records; Load defaults it to $USER@hostname.
  std::string User;
  // storage.instance, TAPWISE_INSTANCE: which Tapwise wrote them; Load defaults it to
  // hostname:port.
  std::string Instance;
  // storage.queue_bytes, RECORD_QUEUE_BYTES: records waiting for the writer, in bytes;
  // records beyond it are dropped (and counted).
  int64_t QueueBytes = kDefaultRecordQueueBytes;
  // storage.max_response_bytes, RECORD_MAX_RESPONSE_BYTES: the stored answer of one record;
  // a larger one is kept truncated and marked so.
  int64_t MaxResponseBytes = kDefaultMaxRecordedResponseBytes;
  // storage.commit_wait, RECORD_COMMIT_WAIT: how long a finished answer waits for its
  // record's commit before it is sent (a duration text in the file; nanoseconds here).
  std::string CommitWaitText;
  int64_t CommitWait = kDefaultRecordCommitWait;
  // storage.retention, RETENTION: records older than this are deleted ("30d", "12h"; a
  // duration text in the file, nanoseconds here); 0 keeps them all.
  std::string RetentionText;
  int64_t Retention = 0;
  // storage.max_bytes, MAX_HISTORY_BYTES: the oldest records are deleted while the history
  // takes more; 0 for no bound.
  int64_t MaxBytes = 0;
};

struct SubagentsConfig {
  std::map<std::string, std::string> Mappings;  // subagents.mappings: agent name to model
};

inline constexpr int64_t kDefaultTelemetryMaxBackoff = 30'000'000'000;  // 30 seconds

// telemetry: the OpenTelemetry (OTLP/HTTP, JSON) export of every record. Off while neither
// endpoint is set.
struct TelemetryConfig {
  // telemetry.endpoint, OTEL_EXPORTER_OTLP_ENDPOINT: the collector's base URL; traces go to
  // <endpoint>/v1/traces.
  std::string Endpoint;
  // telemetry.traces_endpoint, OTEL_EXPORTER_OTLP_TRACES_ENDPOINT: the traces URL, used as
  // given; wins over Endpoint.
  std::string TracesEndpoint;
  // telemetry.headers, OTEL_EXPORTER_OTLP_HEADERS: "name=value,..." sent with each export
  // (values percent-decoded). Holds secrets: never logged.
  std::string Headers;
  std::string ServiceName = "tapwise";  // telemetry.service_name, OTEL_SERVICE_NAME
  // telemetry.capture_content, OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT: "true"
  // exports the messages and answers, with secrets redacted.
  std::string CaptureContent = "false";
  // telemetry.batch_size, OTEL_BSP_MAX_EXPORT_BATCH_SIZE: the most spans in one export.
  int64_t BatchSize = 512;
  // telemetry.schedule_delay_ms, OTEL_BSP_SCHEDULE_DELAY: milliseconds between looks for
  // new records.
  int64_t ScheduleDelayMs = 5000;
  // telemetry.timeout_ms, OTEL_EXPORTER_OTLP_TIMEOUT: milliseconds one export may take.
  int64_t TimeoutMs = 10000;
  // telemetry.max_backoff, TAPWISE_OTLP_MAX_BACKOFF: the longest wait between retries of
  // an export that failed (a duration text in the file; nanoseconds here).
  std::string MaxBackoffText;
  int64_t MaxBackoff = kDefaultTelemetryMaxBackoff;

  // The URL exports are posted to; empty when the export is off.
  std::string TracesURL() const;
  bool CapturesContent() const { return CaptureContent == "true"; }
};

// The values of Providers.Anthropic after every source has been applied.
struct AnthropicConfig {
  std::string BaseURL = kDefaultAnthropicBaseURL;
  std::string Version = "2023-06-01";
  int64_t MaxRetries = 3;
};

struct Config {
  ServerConfig Server;
  ProvidersConfig Providers;
  StorageConfig Storage;
  SubagentsConfig Subagents;
  TelemetryConfig Telemetry;
  // pricing: model prefix to price, laid over the prices file (pricing.yaml).
  std::map<std::string, ModelPrice> Pricing;
  AnthropicConfig Anthropic;  // a copy of Providers.Anthropic made by Load

  // Reads a YAML file over the record in place: keys absent from the file leave their
  // fields as they are, null values too. A syntax error (first document only) changes
  // nothing; a value of the wrong kind, or a mapping that repeats a key, is skipped while
  // the rest is still taken and then reported in the returned error.
  // With a report, each fault is also noted there with the file, line and column: invalid
  // YAML and a repeated key as errors; a value not taken, with the value kept instead, and
  // a key this program does not know, with the nearest known one, as warnings.
  base::Status loadFromFile(const std::string& path, SettingsReport* report = nullptr);

  // Like loadFromFile over YAML text already in memory; `file` names it in the report.
  base::Status LoadFromText(std::string_view yaml, SettingsReport* report = nullptr,
                            std::string_view file = "config.yaml");
};

// Builds the configuration: loads ../.env or else .env into the environment (never
// replacing a variable already present), applies config.yaml (located from argv0, the
// program's argument zero as given), then the environment. Always yields a record and
// prints nothing: what could not be taken falls back as before, and `report` says so, with
// the value used instead. The caller decides whether the report's errors stop the start.
std::shared_ptr<const Config> Load(std::string_view argv0, SettingsReport* report);

// The duration (nanoseconds) in the environment variable when it is non-empty and valid,
// else the fallback.
int64_t getDuration(const char* name, int64_t fallback);

// A retention age: whole days ("30d") or a duration text ("12h"), in nanoseconds; nullopt
// when malformed or negative.
std::optional<int64_t> ParseRetention(std::string_view text);

// The signed 64-bit decimal integer (optional sign, digits only) in the environment
// variable when it is non-empty and valid, else the fallback.
int64_t getInt(const char* name, int64_t fallback);

}  // namespace tapwise::config
