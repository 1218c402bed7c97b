// GET /api/requests/{id}/curl: a shell command that sends the recorded request again.
#include <string>

#include "handler/history_handlers.h"
#include "handler/responses.h"

namespace tapwise::handler {
namespace {

// `text` as one single-quoted shell word.
std::string ShellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Headers a command must not repeat: framing and connection ones that curl writes itself,
// and every credential (the command names them as variables instead).
bool Skipped(const std::string& lower) {
  return lower == "host" || lower == "content-length" || lower == "connection" ||
         lower == "transfer-encoding" || lower == "accept-encoding" || lower == "x-api-key" ||
         lower == "authorization" || lower == "x-tapwise-token" || lower == "cookie";
}

}  // namespace

std::string CurlCommand(const model::RequestLog& record, std::string_view exact_body) {
  std::string host;
  std::string credential = "-H \"x-api-key: $ANTHROPIC_API_KEY\"";
  std::string headers;
  for (const auto& [name, values] : record.Headers) {
    const std::string lower = Lower(name);
    if (lower == "host" && !values.empty()) host = values.front();
    if (lower == "authorization") credential = "-H \"authorization: Bearer $ANTHROPIC_API_KEY\"";
    if (Skipped(lower)) continue;
    for (const std::string& value : values)
      headers += " \\\n  -H " + ShellQuoted(name + ": " + value);
  }
  if (host.empty()) host = "localhost:3001";
  // The body goes through printf, a shell builtin: no argument length limit, and the bytes
  // exactly as they are, without a final newline.
  return "printf '%s' " + ShellQuoted(exact_body) + " | curl -sS -X " +
         (record.Method.empty() ? std::string("POST") : record.Method) + " " +
         ShellQuoted("http://" + host + record.Endpoint) + " \\\n  " + credential + headers +
         " \\\n  --data-binary @-\n";
}

void HistoryHandlers::Curl(http::ResponseWriter& w, http::Request& r) {
  auto recorded = ReadRecorded(w, r);
  if (!recorded) return;
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write(CurlCommand(recorded->record, recorded->body));
}

}  // namespace tapwise::handler
