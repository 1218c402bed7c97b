// Bounds on what one record keeps of an answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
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

// What the record of a response keeps of its body (the shared one included), body text and
// stream chunks, within max_bytes together; marked truncated when anything had to go: a
// whole answer too large keeps its beginning as bodyText (a cut JSON text is no JSON); a
// stream keeps its first chunks. Views into `response`.
model::ResponseLogParts RecordedParts(const model::ResponseLog& response, size_t max_bytes);

// The stored JSON of a response kept within max_bytes, written once into a buffer made large
// enough beforehand: neither the response nor its parts are copied on the way.
base::Result<std::string> EncodeRecordedResponse(const model::ResponseLog& response,
                                                 size_t max_bytes);

}  // namespace tapwise::store
