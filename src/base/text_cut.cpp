#include "base/text_cut.h"

namespace tapwise::base {

std::string_view CutAtCharBoundary(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t cut = max_bytes;
  // The byte at the cut starts the part left out; while it continues a sequence (10xxxxxx),
  // that sequence began before the cut and goes too.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string_view CutAtWord(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  // A blank right at the limit ends a whole word too.
  size_t cut = max_bytes;
  while (cut > 0 && !blank(text[cut])) --cut;
  while (cut > 0 && blank(text[cut - 1])) --cut;
  if (cut == 0) return CutAtCharBoundary(text, max_bytes);
  return text.substr(0, cut);
}

}  // namespace tapwise::base
