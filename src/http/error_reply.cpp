/*
 * Both answers fill in the headers, then send the status, then the body; the result of Write is
 * dropped, as there is no further answer to give.
 */
#include "http/error_reply.h"

#include <string>

#include "json/writer.h"

namespace tapwise::http {

std::string QuoteJSON(std::string_view message) { return json::Quote(message); }

void WritePlainTextError(ResponseWriter& w, std::string_view message, int status) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // Keeps browsers from guessing another type, such as HTML, from the message text.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

void WriteJSONError(ResponseWriter& w, std::string_view message, int status) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write("{\"error\":" + QuoteJSON(message) + "}\n");
}

}  // namespace tapwise::http
