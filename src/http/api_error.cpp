/*
 * Builds the error object, with both texts quoted as JSON, and sends it as a complete answer.
 */
#include "http/api_error.h"

#include "http/error_reply.h"

namespace tapwise::http {

std::string APIErrorJSON(std::string_view type, std::string_view message) {
  return R"({"type":"error","error":{"type":)" + QuoteJSON(type) + R"(,"message":)" +
         QuoteJSON(message) + "}}";
}

void WriteAPIError(ResponseWriter& w, int status, std::string_view type, std::string_view message) {
  std::string body = APIErrorJSON(type, message);
  w.Header().Set("Content-Type", "application/json");
  // Counted on the finished text, after quoting, so it matches the bytes written.
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace tapwise::http
