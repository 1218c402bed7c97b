// UTF-8 checks and repair. Invalid input is repaired the way the JSON reader and writer need
// it: every byte that does not begin a valid sequence becomes one U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tapwise::json {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing beyond
// U+10FFFF).
bool IsValidUTF8(std::string_view s);

// `s` with every invalid byte replaced by U+FFFD; returned unchanged when already valid.
std::string ScrubUTF8(std::string_view s);

// Length (2 to 4) of the valid multi-byte sequence that starts at p[0], given n > 0 bytes
// available, or 0 when p[0] starts no valid sequence. p[0] must be 0x80 or above.
size_t MultiByteLength(const unsigned char* p, size_t n);

// Appends the UTF-8 form of a code point (surrogates and values beyond U+10FFFF become
// U+FFFD).
void AppendRune(std::string& out, uint32_t rune);

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

}  // namespace tapwise::json
