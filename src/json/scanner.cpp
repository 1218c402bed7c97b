/*
 * Turns the end offsets found by the parser's scans into tokens that view the scanned text, moving
 * pos_ only on success so that a failed call leaves the cursor in place.
 */
#include "json/scanner.h"

#include "json/utf8.h"

namespace tapwise::json {

bool Scanner::String(std::string_view* token, bool* escaped) {
  const size_t end = detail::ScanString(text_, pos_, escaped);
  if (end == 0) return false;
  *token = text_.substr(pos_, end - pos_);
  pos_ = end;
  return true;
}

bool Scanner::Value(std::string_view* token, int depth) {
  const size_t end = detail::ScanValue(text_, pos_, depth);
  if (end == 0) return false;
  *token = text_.substr(pos_, end - pos_);
  pos_ = end;
  return true;
}

std::string DecodeString(std::string_view token) {
  std::string_view inner = token.size() >= 2 ? token.substr(1, token.size() - 2) : "";
  std::string scrubbed;
  // Scrubbing comes before unescaping. From here inner may view scrubbed, which therefore has to
  // live until the function returns.
  if (!IsValidUTF8(inner)) {
    scrubbed = ScrubUTF8(inner);
    inner = scrubbed;
  }
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  std::string out;
  detail::Unescape(inner, out);
  return out;
}

}  // namespace tapwise::json
