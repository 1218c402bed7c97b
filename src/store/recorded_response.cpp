/*
 * Cuts what a record keeps of an answer to a budget of unescaped bytes, then turns it into JSON.
 * RecordedParts spends the budget on the body, then the body text, then the stream chunks, and
 * EncodeRecordedResponse sizes its buffer from what is left of them before writing.
 */
#include "store/recorded_response.h"

#include <algorithm>
#include <string>

#include "json/writer.h"

namespace tapwise::store {

// Clamped while still signed, so a negative setting gives the minimum, not a huge size_t.
size_t RecordedResponseLimit(int64_t configured) {
  return static_cast<size_t>(
      std::clamp(configured, kMinRecordedResponseBytes, kMaxRecordedResponseBytes));
}

std::string_view Utf8Prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte cut off, in range because text is longer than max_bytes. "aé" (3
  // bytes) cut at 2 backs up to 1 and gives "a".
  size_t end = max_bytes;
  // Back over continuation bytes to the start of the character that would be cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

model::ResponseLogParts RecordedParts(const model::ResponseLog& response, size_t max_bytes) {
  model::ResponseLogParts parts = model::AllParts(response);
  size_t total = parts.body.size() + parts.body_text.size();
  for (const std::string& chunk : response.StreamingChunks) total += chunk.size();
  if (total <= max_bytes) return parts;
  parts.truncated = true;

  size_t left = max_bytes;
  // An oversized body takes the place of any body text and is emptied, so the subtraction below
  // cannot wrap.
  if (parts.body.size() > left) {
    parts.body_text = Utf8Prefix(parts.body, left);
    parts.body = {};
  }
  left -= parts.body.size();
  parts.body_text = Utf8Prefix(parts.body_text, left);
  left -= parts.body_text.size();
  size_t kept = 0;
  // Stops at the first chunk that does not fit, so the kept ones have no gap: with 3 bytes left,
  // sizes 2, 5, 1 keep one chunk.
  for (; kept < response.StreamingChunks.size(); ++kept) {
    size_t size = response.StreamingChunks[kept].size();
    if (size > left) break;
    left -= size;
  }
  parts.chunks = kept;
  return parts;
}

base::Result<std::string> EncodeRecordedResponse(const model::ResponseLog& response,
                                                 size_t max_bytes) {
  const model::ResponseLogParts parts = RecordedParts(response, max_bytes);
  // The large parts bounded closely; the fixed members and the headers loosely.
  size_t bound = 4096 + json::EscapedSizeBound(parts.body) +
                 json::EscapedSizeBound(parts.body_text) + json::EscapedSizeBound(response.Failure);
  for (size_t i = 0; i < parts.chunks; ++i) {
    bound += json::EscapedSizeBound(response.StreamingChunks[i]);
  }
  for (const auto& [name, values] : response.Headers) {
    bound += json::EscapedSizeBound(name);
    for (const std::string& value : values) bound += json::EscapedSizeBound(value);
  }
  json::Writer w;
  w.Reserve(bound);
  model::Write(w, response, parts);
  if (!w.status()) return std::unexpected(w.status().error());
  return w.Take();
}

}  // namespace tapwise::store
