// How a RequestLog becomes the texts of a `requests` row and how a row's texts become a
// record again: one codec for both engines, which read their rows into RecordTexts with the
// column table of request_columns.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/headers.h"
#include "model/request_log.h"
#include "store/body_codec.h"
#include "store/request_columns.h"

namespace tapwise::store {

base::Result<std::string> EncodeHeaders(const http::Headers::Map& headers);
// The record's body JSON as it stands (a view of it); "null" when the record holds none.
// Fails for text that is not JSON.
base::Result<std::string_view> EncodeBody(std::string_view body_json);
base::Result<std::string> EncodeGrade(const model::PromptGrade& grade);

// A stored timestamp as RFC 3339 with a fraction only when non-zero: the texts SaveRequest
// writes come back unchanged, "YYYY-MM-DD hh:mm:ss" (SQLite's own form) reads as UTC, and a
// text that is no date and time gives 0001-01-01T00:00:00Z.
std::string StoredTimestamp(std::string_view text);

// Puts the body of a row that builds on earlier rows back together, reading them with
// `read_chain`; a row holding its whole body is left as it is.
base::Status RebuildRecordBody(RecordTexts& texts, const ChainReader& read_chain);

// The optional parts: absent when NULL, JSON null, or not decodable.
std::optional<model::ResponseLog> DecodeStoredResponse(std::string_view text);
std::optional<model::PromptGrade> DecodeStoredGrade(std::string_view text);

// JSON text as the generic value decoded from it by the exact parser writes it again:
// compact, object keys in byte order (of two equal keys the later wins), numbers as they
// were written. Fails only for text that is no JSON.
base::Result<std::string> NormalizeJSON(std::string_view text);

// The record of a row's texts. Errors: "failed to unmarshal headers: ..." and "failed to
// unmarshal body: ...".
base::Result<model::RequestLog> DecodeRecordTexts(const RecordTexts& texts);

}  // namespace tapwise::store
