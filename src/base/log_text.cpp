/*
 * Rewrites bytes that could break a log line as visible escapes, and cuts long bodies before
 * escaping them, so a limit counts input bytes and the result can be longer than it.
 */
#include "base/log_text.h"

namespace tapwise::base {

std::string EscapeForLog(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Without the unsigned cast, UTF-8 bytes above 0x7f would be negative where char is signed,
    // fail the 0x20 test and be escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

std::string CutForLog(std::string_view body, size_t limit) {
  if (body.size() <= limit) return EscapeForLog(body);
  // Never end inside a UTF-8 sequence: step back over continuation bytes.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xc0) == 0x80) --cut;
  return EscapeForLog(body.substr(0, cut)) + "… (" + std::to_string(body.size()) + " bytes in all)";
}

}  // namespace tapwise::base
