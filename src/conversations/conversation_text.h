// The plain text of a logged message, and the short preview the listing shows of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tapwise::conversations {

// The first text found in the raw JSON of a message, trying in order: the value as a
// string; for an array, the "text" of the first object element whose "type" is "text" and
// whose "text" is a non-empty string; for an object, such an element of its "content"
// array, else "content" when it is a non-empty string, else its own "text" when its "type"
// is "text". Empty when none applies or the text is not JSON. Never fails.
std::string ExtractTextFromMessage(std::string_view raw);

// The text itself when it has at most base::kPreviewBytes (200) bytes, else as many of its
// first 200 bytes as end on a character boundary, and "...".
std::string PreviewText(std::string_view text);

}  // namespace tapwise::conversations
