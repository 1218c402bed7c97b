// Cutting UTF-8 text to a length in bytes without splitting a character.
#pragma once

#include <cstddef>
#include <string_view>

namespace tapwise::base {

// How many bytes of a text a preview shows: the history summaries and the conversation
// listing alike.
inline constexpr size_t kPreviewBytes = 200;

// The longest prefix of `text` with at most `max_bytes` bytes that does not end inside a
// UTF-8 sequence: the whole text when it fits, else the cut moved back over the
// continuation bytes (and their lead byte) that the limit would split.
std::string_view CutAtCharBoundary(std::string_view text, size_t max_bytes);

// At most `max_bytes` of `text`, cut at a word: the whole text when it fits, else the part
// before the last blank that the limit leaves in, without the blanks before the cut. A
// text whose first word alone is longer is cut inside it, at a character boundary.
std::string_view CutAtWord(std::string_view text, size_t max_bytes);

}  // namespace tapwise::base
