/*
 * Builds and sends the handlers' JSON and error replies, and turns paging text into a window of
 * items. JSON output passes its encoding check before a header or byte is written, so a failure
 * can still become a 500. The paging functions are pure and clamp extreme values.
 */
#include "handler/responses.h"

#include <limits>

#include "base/logger.h"
#include "http/error_reply.h"

namespace tapwise::handler {

void WriteJSONResponse(http::ResponseWriter& w, std::string_view encoded_json) {
  w.Header().Set("Content-Type", "application/json");
  std::string body(encoded_json);
  body += '\n';
  (void)w.Write(body);
}

void WritePending(json::Writer& out, int64_t pending) {
  if (pending <= 0) return;
  out.Key("pending");
  out.Int(pending);
}

void WriteEncodedJSON(http::ResponseWriter& w, const json::Writer& encoded) {
  if (!encoded.status()) {
    base::Logger::Standard().Log("❌ Error encoding JSON response: " +
                                 encoded.status().error().message());
    WritePlainError(w, "Internal server error", 500);
    return;
  }
  WriteJSONResponse(w, encoded.str());
}

std::string ErrorBody(std::string_view message) {
  return "{\"error\":" + http::QuoteJSON(message) + "}";
}

void WriteErrorResponse(http::ResponseWriter& w, std::string_view message, int status) {
  http::WriteJSONError(w, message, status);
}

void WritePlainError(http::ResponseWriter& w, std::string_view message, int status) {
  http::WritePlainTextError(w, message, status);
}

int64_t ParsePagingParam(std::string_view text) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // The whole text is checked first, so 12x gives 0 and not 12, and a long malformed value gives 0
  // and not a limit.
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  // Accumulate as a negative number so that the smallest value fits.
  int64_t acc = 0;
  for (char c : text) {
    int digit = c - '0';
    // Tests before multiplying whether the next step would pass the minimum. With acc at
    // -922337203685477580, digit 8 lands exactly on the minimum, while digit 9 goes beyond it and
    // returns the limit.
    if (acc < (kMin + digit) / 10) return negative ? kMin : kMax;
    acc = acc * 10 - digit;
  }
  if (negative) return acc;
  // The minimum has no positive counterpart, so 9223372036854775808 gives the maximum.
  return acc == kMin ? kMax : -acc;
}

PageWindow ComputePage(int64_t page, int64_t limit, int64_t count) {
  if (limit <= 0) limit = 10;
  if (page <= 0) page = 1;
  // 128-bit arithmetic: (page - 1) * limit and start + limit cannot overflow.
  __int128 start = static_cast<__int128>(page - 1) * limit;
  // For 25 items at 10 a page, page 3 is [20, 25) and page 4 is the empty [25, 25).
  if (start >= count) return {count, count};
  __int128 end = start + limit;
  if (end > count) end = count;
  return {static_cast<int64_t>(start), static_cast<int64_t>(end)};
}

}  // namespace tapwise::handler
