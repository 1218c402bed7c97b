// Reply helpers shared by every handler operation: JSON replies, the JSON error body, the
// plain-text error reply, and the paging parameter reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.h"
#include "json/writer.h"

namespace tapwise::handler {

// Content-Type application/json, the encoded value and a line feed. The status is left as
// the caller set it (200 by default).
void WriteJSONResponse(http::ResponseWriter& w, std::string_view encoded_json);

// The encoded value as WriteJSONResponse sends it; when encoding failed, the error is logged
// and the reply is the plain-text 500 "Internal server error".
void WriteEncodedJSON(http::ResponseWriter& w, const json::Writer& encoded);

// The member "pending": N of an answer built from derived data (sessions, stats, search,
// facts) that is N records behind; nothing when it is caught up (N is 0).
void WritePending(json::Writer& out, int64_t pending);

// {"error":"message"}, the body WriteErrorResponse sends (without its line feed).
std::string ErrorBody(std::string_view message);

// The JSON error body: status, then {"error":"message"} and a line feed.
void WriteErrorResponse(http::ResponseWriter& w, std::string_view message, int status);

// The plain-text error reply: text/plain; charset=utf-8, X-Content-Type-Options nosniff,
// the message and a line feed.
void WritePlainError(http::ResponseWriter& w, std::string_view message, int status);

// A signed 64-bit decimal with an optional sign; malformed or empty gives 0, a value beyond
// the range gives the nearest limit.
int64_t ParsePagingParam(std::string_view text);

// The [start, end) window of page `page` with `limit` entries per page over `count` items,
// after the defaults (limit <= 0 -> 10, page <= 0 -> 1), computed without overflow. start
// is count (an empty page) when the page begins at or past the end.
struct PageWindow {
  int64_t start;
  int64_t end;
};
PageWindow ComputePage(int64_t page, int64_t limit, int64_t count);

}  // namespace tapwise::handler
