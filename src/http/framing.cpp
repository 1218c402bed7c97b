/*
 * Judges a request head twice over: FramingStatus works on the parsed fields, HeadScanner on the
 * raw bytes. FramingStatus counts over all fields before deciding, so header order does not affect
 * the result. HeadScanner keeps its state between Feed calls, so a head may arrive in pieces;
 * after a finished head it takes no more bytes until Reset.
 */
#include "http/framing.h"

#include <string>

#include "base/ascii.h"

namespace tapwise::http {
namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Every coding of every Transfer-Encoding header, in order; empty list elements count too,
// so that "chunked," is not taken for "chunked".
void AddCodings(std::string_view value, std::vector<std::string_view>& codings) {
  // "gzip, chunked," yields "gzip", "chunked" and "". The views point into the header value and
  // are valid only as long as it is.
  for (;;) {
    size_t comma = value.find(',');
    codings.push_back(base::TrimASCII(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

int FramingStatus(const HeaderFields& fields) {
  std::vector<std::string_view> codings;
  int hosts = 0, origins = 0, lengths = 0;
  bool transfer_encoding = false;
  for (const auto& [name, value] : fields) {
    if (EqualsNoCase(name, "transfer-encoding")) {
      transfer_encoding = true;
      AddCodings(value, codings);
    } else if (EqualsNoCase(name, "content-length")) {
      ++lengths;
    } else if (EqualsNoCase(name, "host")) {
      ++hosts;
    } else if (EqualsNoCase(name, "origin")) {
      ++origins;
    }
  }
  if (transfer_encoding) {
    if (lengths > 0) return 400;
    // AddCodings pushes at least one element even for an empty value, so back() has something to
    // return. "chunked, gzip" fails here with 400; "gzip, chunked" passes and gets 501 below.
    if (!EqualsNoCase(codings.back(), "chunked")) return 400;
    if (codings.size() != 1) return 501;
  }
  if (hosts > 1) return 400;
  if (origins > 1) return 403;
  return 0;
}

void HeadScanner::Reset() {
  state_ = kLine;
  folded_ = false;
}

size_t HeadScanner::Feed(std::string_view bytes) {
  size_t i = 0;
  for (; i < bytes.size() && state_ != kDone; ++i) {
    char c = bytes[i];
    switch (state_) {
      case kLine:
        if (c == '\r') state_ = kCR;
        // A bare line feed ends a line just as CR LF does.
        if (c == '\n') state_ = kLineStart;
        break;
      case kCR:
        state_ = c == '\n' ? kLineStart : (c == '\r' ? kCR : kLine);
        break;
      case kLineStart:
        // Reached only after a line has ended, so a blank opening the very first line does not
        // count. The flag stays set until Reset.
        if (c == ' ' || c == '\t') folded_ = true;
        state_ = c == '\r' ? kBlankCR : (c == '\n' ? kDone : kLine);
        break;
      case kBlankCR:
        state_ = c == '\n' ? kDone : kLine;
        break;
      case kDone:
        break;
    }
  }
  // Counts the final line feed too: "a\r\n\r\nxy" returns 5, leaving "xy" to the caller.
  return i;
}

}  // namespace tapwise::http
