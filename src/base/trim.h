// Trimming of Unicode white space (the ASCII blanks plus U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at both ends of UTF-8 text.
#pragma once

#include <string_view>

namespace tapwise::base {

std::string_view TrimSpace(std::string_view text);

}  // namespace tapwise::base
