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

}  // namespace tapwise::base
