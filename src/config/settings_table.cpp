/*
 * Holds the settings table and answers questions about dotted key paths from it. Sections have no
 * rows of their own: they are inferred from the dots in the keys, so a new row also makes its
 * enclosing sections known. The two yes-or-no checks scan the table with IsSectionOf, and
 * NearestKnownKey compares a misspelled name with its possible siblings by edit distance. The
 * table is constant, and lookups keep no state between calls.
 */
#include "config/settings_table.h"

#include <algorithm>
#include <vector>

namespace tapwise::config {
namespace {

// Row order has one effect on lookups: among equally close names, NearestKnownKey offers the one
// that appears first. The fourth value, where given, marks a key whose children are the user's own
// names.
constexpr SettingInfo kSettings[] = {
    {"server.port", "PORT", "3001"},
    {"server.host", "HOST", "loopback (127.0.0.1 and ::1)"},
    {"server.allowed_origins", "ALLOWED_ORIGINS", "loopback origins"},
    {"server.allowed_hosts", "ALLOWED_HOSTS", "none"},
    {"server.token", "TAPWISE_TOKEN", "generated into tapwise.token beside the database"},
    {"server.require_token", "REQUIRE_TOKEN", "false"},
    {"server.limits.connections", "MAX_CONNECTIONS", "4096"},
    {"server.limits.conversation_file_bytes", "MAX_CONVERSATION_FILE_BYTES", "2147483648"},
    {"server.timeouts.read", "READ_TIMEOUT", "10m"},
    {"server.timeouts.write", "WRITE_TIMEOUT", "10m"},
    {"server.timeouts.idle", "IDLE_TIMEOUT", "10m"},
    {"server.timeouts.upstream", "UPSTREAM_TIMEOUT", "5m"},
    {"server.timeouts.shutdown", "SHUTDOWN_TIMEOUT", "30s"},
    {"server.limits.response", "MAX_RESPONSE_BYTES", "268435456"},
    {"server.limits.request_bodies", "MAX_INFLIGHT_BODY_BYTES", "1073741824"},
    {"providers.anthropic.base_url", "ANTHROPIC_FORWARD_URL", "https://api.anthropic.com"},
    {"providers.anthropic.version", "ANTHROPIC_VERSION", "2023-06-01"},
    {"providers.anthropic.max_retries", "ANTHROPIC_MAX_RETRIES", "3"},
    {"providers.anthropic.api_key", "ANTHROPIC_API_KEY", "empty"},
    {"providers.openai.base_url", "OPENAI_BASE_URL", "https://api.openai.com"},
    {"providers.openai.api_key", "OPENAI_API_KEY", "empty"},
    {"storage.db_path", "DB_PATH", "requests.db"},
    {"storage.requests_dir", "", "empty"},
    {"storage.database_url", "DATABASE_URL", "empty"},
    {"storage.user", "TAPWISE_USER", "empty: $USER@hostname"},
    {"storage.instance", "TAPWISE_INSTANCE", "empty: hostname:port"},
    {"storage.commit_wait", "RECORD_COMMIT_WAIT", "20ms"},
    {"storage.queue_bytes", "RECORD_QUEUE_BYTES", "268435456"},
    {"storage.max_response_bytes", "RECORD_MAX_RESPONSE_BYTES", "67108864"},
    {"telemetry.endpoint", "OTEL_EXPORTER_OTLP_ENDPOINT", "empty: no export"},
    {"telemetry.traces_endpoint", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "empty"},
    {"telemetry.headers", "OTEL_EXPORTER_OTLP_HEADERS", "empty"},
    {"telemetry.service_name", "OTEL_SERVICE_NAME", "tapwise"},
    {"telemetry.capture_content", "OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT", "false"},
    {"telemetry.batch_size", "OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "512"},
    {"telemetry.schedule_delay_ms", "OTEL_BSP_SCHEDULE_DELAY", "5000"},
    {"telemetry.timeout_ms", "OTEL_EXPORTER_OTLP_TIMEOUT", "10000"},
    {"telemetry.max_backoff", "TAPWISE_OTLP_MAX_BACKOFF", "30s"},
    {"storage.retention", "RETENTION", "none"},
    {"storage.max_bytes", "MAX_HISTORY_BYTES", "0"},
    {"subagents.mappings", "", "none", true},
    {"pricing", "", "none", true},
};

// "server.limits.connections" gives "server.limits", and a name without a dot gives "". The result
// is a view into the argument and lives no longer than its text.
std::string_view Parent(std::string_view path) {
  const size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
}

// Whether `prefix` is `path` itself or one of its enclosing sections.
bool IsSectionOf(std::string_view prefix, std::string_view path) {
  // The index is in range because a path that starts with prefix but differs from it must be
  // longer. The dot test keeps "serv" from passing as a section of "server".
  return path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '.');
}

// The names known directly below `section` ("" for the top level).
std::vector<std::string_view> ChildNames(std::string_view section) {
  std::vector<std::string_view> names;
  for (const SettingInfo& s : kSettings) {
    std::string_view rest = s.key;
    if (!section.empty()) {
      // The section's own row is skipped because nothing follows it, and the substr below would
      // start past its end.
      if (!IsSectionOf(section, s.key) || s.key == section) continue;
      rest = rest.substr(section.size() + 1);
    }
    // For section "server", the key "server.limits.connections" leaves "limits"; with no further
    // dot, find gives npos and the whole rest is the name.
    std::string_view name = rest.substr(0, rest.find('.'));
    // Several rows share a subsection, and they need not be adjacent (server.limits appears in two
    // places), so the whole list is searched.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) that turn a into b.
size_t EditDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i letters of a and the first j of b. Row and column
  // 0 stand for an empty text, reached by deleting or inserting each letter.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t substitution = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, substitution});
      // Two neighbouring letters in reverse order cost one edit instead of two substitutions:
      // "raed" to "read" is 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

// The table has static storage, so the span and the addresses of its rows stay valid for the whole
// run.
std::span<const SettingInfo> Settings() { return kSettings; }

bool IsKnownKey(std::string_view path) {
  // The path is the enclosing side here: "server.limits" is known through its rows, while
  // "server.port.extra" is not, since no key lies at or below it.
  return std::any_of(std::begin(kSettings), std::end(kSettings),
                     [&](const SettingInfo& s) { return IsSectionOf(path, s.key); });
}

bool IsInsideOpenMapping(std::string_view path) {
  return std::any_of(std::begin(kSettings), std::end(kSettings), [&](const SettingInfo& s) {
    // The reverse direction of IsKnownKey: the key encloses the path. The open key itself is
    // excluded, as its name is still the program's.
    return s.open_mapping && path != s.key && IsSectionOf(s.key, path);
  });
}

std::string NearestKnownKey(std::string_view path) {
  const std::string_view section = Parent(path);
  const std::string_view name = section.empty() ? path : path.substr(section.size() + 1);
  // A misspelling changes a few letters: at most a third of the name, and never all of a
  // short one.
  size_t best = std::max<size_t>(1, name.size() / 3) + 1;
  // The limit above is one more than the largest distance accepted, since the test below is
  // strict: "conections" has 10 letters, so up to 3 edits pass, while "reed" allows 1.
  std::string_view nearest;
  for (std::string_view candidate : ChildNames(section)) {
    const size_t distance = EditDistance(name, candidate);
    if (distance < best) {
      best = distance;
      nearest = candidate;
    }
  }
  // Also reached when the parent section is unknown, because it then has no children to compare
  // with.
  if (nearest.empty()) return "";
  return section.empty() ? std::string(nearest) : std::string(section) + "." + std::string(nearest);
}

}  // namespace tapwise::config
