// ASCII-only text helpers for protocol texts: header names and values, tokens, settings and
// file lines. Bytes outside ASCII are left as they are, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace tapwise::base {

inline constexpr std::string_view kSpaceAndTab = " \t";

// `text` without the bytes of `chars` at its start, its end, or both.
std::string_view TrimLeftASCII(std::string_view text, std::string_view chars = kSpaceAndTab);
std::string_view TrimRightASCII(std::string_view text, std::string_view chars = kSpaceAndTab);
std::string_view TrimASCII(std::string_view text, std::string_view chars = kSpaceAndTab);

// A-Z become a-z; every other byte stays.
char ToLowerASCII(char c);
std::string ToLowerASCII(std::string_view text);

// Equal when A-Z and a-z are taken for the same letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Whether `text` starts with `prefix`, A-Z and a-z taken for the same letters.
bool StartsWithFoldASCII(std::string_view text, std::string_view prefix);

}  // namespace tapwise::base
