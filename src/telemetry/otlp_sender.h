// Posts OTLP/HTTP JSON exports to a collector through the upstream client, and says what
// the collector made of each one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "http/headers.h"
#include "upstream/client.h"

namespace tapwise::telemetry {

// What became of one export.
struct SendOutcome {
  enum class Kind {
    kAccepted,  // taken (perhaps with some spans rejected, see rejected)
    kRetry,     // not taken for now: unreachable, 408, 429 or 5xx; send it again later
    kRefused,   // refused for good (another 4xx): sending it again cannot help
  };
  Kind kind = Kind::kRetry;
  int64_t rejected = 0;  // spans the collector refused although it took the export
  std::string error;     // what went wrong, for the log and /health; never holds headers
  // The collector's Retry-After, when it gave one in seconds.
  std::optional<std::chrono::seconds> retry_after;
};

// "name=value,name2=value2" as OTEL_EXPORTER_OTLP_HEADERS writes them: names and values
// trimmed, values percent-decoded; entries without "=" or with an empty name are skipped.
http::Headers ParseOtlpHeaders(std::string_view text);

// The URL as it may be shown: without user information and query, which may hold secrets.
std::string ShownURL(std::string_view url);

// Thread-compatible: used by the exporter's thread alone.
class OtlpSender {
 public:
  OtlpSender(std::string url, http::Headers headers, std::chrono::milliseconds timeout);

  SendOutcome Send(std::string body) const;

 private:
  std::string url_;
  http::Headers headers_;
  upstream::Client client_;
};

}  // namespace tapwise::telemetry
