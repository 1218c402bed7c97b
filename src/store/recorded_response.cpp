#include "store/recorded_response.h"

#include <algorithm>
#include <string>

namespace tapwise::store {

size_t RecordedResponseLimit(int64_t configured) {
  return static_cast<size_t>(
      std::clamp(configured, kMinRecordedResponseBytes, kMaxRecordedResponseBytes));
}

std::string_view Utf8Prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  // Back over continuation bytes to the start of the character that would be cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void CapRecordedResponse(model::ResponseLog& response, size_t max_bytes) {
  size_t total = response.Body.size() + response.BodyText.size();
  for (const std::string& chunk : response.StreamingChunks) total += chunk.size();
  if (total <= max_bytes) return;
  response.Truncated = true;

  size_t left = max_bytes;
  if (response.Body.size() > left) {
    response.BodyText = std::string(Utf8Prefix(response.Body, left));
    response.Body.clear();
  }
  left -= response.Body.size();
  if (response.BodyText.size() > left) {
    response.BodyText.resize(Utf8Prefix(response.BodyText, left).size());
  }
  left -= response.BodyText.size();
  size_t kept = 0;
  for (; kept < response.StreamingChunks.size(); ++kept) {
    size_t size = response.StreamingChunks[kept].size();
    if (size > left) break;
    left -= size;
  }
  response.StreamingChunks.resize(kept);
}

}  // namespace tapwise::store
