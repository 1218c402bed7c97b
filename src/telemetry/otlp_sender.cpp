/*
 * Sends one encoded export by HTTP POST and sorts the result into accepted, retry or refused.
 * ParseOtlpHeaders turns configuration text into headers, which can be given to an OtlpSender;
 * Send copies the stored URL and headers into each request. A transport error has the configured
 * URL replaced by its ShownURL form before it is reported. An HTTP answer is read up to a limit
 * and judged by its status, and on success also by the rejected count in its body.
 */
#include "telemetry/otlp_sender.h"

#include <algorithm>

#include "base/reader.h"
#include "base/trim.h"
#include "http/request_target.h"
#include "json/document.h"
#include "model/json_lookup.h"

namespace tapwise::telemetry {
namespace {

// The most of a collector's answer read; OTLP answers are a few bytes.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

// A value as written when it holds a malformed escape.
std::string PercentDecoded(std::string_view s) {
  auto decoded = http::PathUnescape(s);
  return decoded ? *decoded : std::string(s);
}

// partialSuccess.rejectedSpans of an accepted export's answer; 0 when it names none.
int64_t RejectedSpans(std::string_view answer) {
  auto doc = json::Document::Parse(answer);
  if (!doc) return 0;
  auto partial = model::MemberOf(doc->root(), "partialSuccess");
  if (!partial) return 0;
  auto rejected = model::MemberOf(*partial, "rejectedSpans");
  if (!rejected) return 0;
  // int64 values come as decimal strings in the JSON encoding, numbers are accepted too.
  if (rejected->is_string()) {
    std::string text = rejected->as_string();
    // Only plain digits are read, so "12" gives 12, while "-1" or "1.5" counts as nothing
    // rejected.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoll(text);
  }
  return rejected->as_int64().value_or(0);
}

std::optional<std::chrono::seconds> RetryAfter(const http::Headers& headers) {
  const std::string value = headers.Get("Retry-After");
  // Six digits at most keep the conversion within range. "30" gives 30 seconds; the header's other
  // form, an HTTP date, is longer than that and gives nullopt.
  if (value.empty() || value.size() > 6 ||
      value.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::chrono::seconds(std::stoll(value));
}

}  // namespace

http::Headers ParseOtlpHeaders(std::string_view text) {
  http::Headers headers;
  size_t i = 0;
  // The bound includes text.size(), so empty text or a trailing comma leads to one pass over an
  // empty entry, which has no "=" and is skipped. After the last entry i is size + 1, which ends
  // the loop.
  while (i <= text.size()) {
    size_t end = text.find(',', i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view entry = text.substr(i, end - i);
    // Only the first "=" splits, so "auth=a=b" gives the value "a=b".
    const size_t eq = entry.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view name = base::TrimSpace(entry.substr(0, eq));
      if (!name.empty()) {
        // Splitting and trimming come before decoding, so an encoded comma (%2C) or an encoded
        // space at either end stays part of the value.
        headers.Add(name, PercentDecoded(base::TrimSpace(entry.substr(eq + 1))));
      }
    }
    i = end + 1;
  }
  return headers;
}

std::string ShownURL(std::string_view url) {
  // The query and fragment go first, so a "/" or "@" inside them cannot be taken for part of the
  // address.
  url = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = url.find("://");
  const size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t path = std::min(url.find('/', host), url.size());
  const size_t at = url.substr(0, path).rfind('@');
  if (at == std::string_view::npos || at < host) return std::string(url);
  return std::string(url.substr(0, host)) + std::string(url.substr(at + 1));
}

OtlpSender::OtlpSender(std::string url, http::Headers headers, std::chrono::milliseconds timeout)
    : url_(std::move(url)), headers_(std::move(headers)), client_(timeout) {
  headers_.Set("Content-Type", "application/json");
  headers_.Set("User-Agent", "tapwise-otlp");
}

SendOutcome OtlpSender::Send(std::string body) const {
  upstream::ClientRequest request;
  request.method = "POST";
  request.url = url_;
  request.headers = headers_;
  request.body = std::move(body);
  request.transparent_gzip = true;
  SendOutcome outcome;
  auto response = client_.Do(std::move(request));
  if (!response) {
    // The client's message names the URL, which may hold a secret; it is shown without.
    std::string message = response.error().message();
    const std::string shown = ShownURL(url_);
    // The search goes on after the inserted text, so each step moves forward. When there is
    // nothing to hide the loop does not run, which also keeps an empty URL from matching forever.
    for (size_t at = message.find(url_); at != std::string::npos && shown != url_;
         at = message.find(url_, at + shown.size())) {
      message.replace(at, url_.size(), shown);
    }
    outcome.error = std::move(message);
    // The kind is still the default kRetry here: without an answer the export may be sent again.
    return outcome;
  }
  auto answer = base::ReadAllBounded(*response->body, kMaxAnswerBytes, response->content_length);
  (void)response->body->Close();
  const int status = response->status;
  if (status >= 200 && status < 300) {
    outcome.kind = SendOutcome::Kind::kAccepted;
    // An answer body that could not be read does not undo the acceptance; rejected just stays 0.
    if (answer) outcome.rejected = RejectedSpans(answer->data);
    return outcome;
  }
  outcome.error = "collector answered " + std::to_string(status);
  outcome.retry_after = RetryAfter(response->headers);
  // Any other status outside 2xx is refused, a 3xx that gets this far included. A 503 with
  // "Retry-After: 30" gives kRetry and 30 seconds.
  const bool transient = status == 408 || status == 429 || status >= 500;
  outcome.kind = transient ? SendOutcome::Kind::kRetry : SendOutcome::Kind::kRefused;
  return outcome;
}

}  // namespace tapwise::telemetry
