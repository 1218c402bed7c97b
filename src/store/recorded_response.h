// Bounds on what one record keeps of an answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/request_log.h"

namespace tapwise::store {

// The bounds a configured max_response_bytes is held within: below, a record could not hold
// a usual answer; above, an answer escaped in JSON could pass SQLite's limit on one value.
inline constexpr int64_t kMinRecordedResponseBytes = 4 << 10;
inline constexpr int64_t kMaxRecordedResponseBytes = int64_t{150} << 20;

// The configured bound held within the limits above.
size_t RecordedResponseLimit(int64_t configured);

// The longest start of `text` of at most max_bytes that does not end inside a UTF-8
// character.
std::string_view Utf8Prefix(std::string_view text, size_t max_bytes);

// Keeps the body, body text and stream chunks of the response within max_bytes together,
// marking it Truncated when anything had to go: a whole answer too large keeps its beginning
// as bodyText (a cut JSON text is no JSON); a stream keeps its first chunks.
void CapRecordedResponse(model::ResponseLog& response, size_t max_bytes);

}  // namespace tapwise::store
