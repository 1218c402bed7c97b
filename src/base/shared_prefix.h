// The length of the byte prefix two texts share: where a request body stops repeating an
// earlier one (and of the suffix: where it starts repeating it again). Stored bodies are kept
// as what lies between the two, and the prompt-cache diff reports the first differing byte
// from the same computation.
#pragma once

#include <cstddef>
#include <string_view>

namespace tapwise::base {

// The number of leading bytes `a` and `b` have in common: 0 when their first bytes differ,
// min(a.size(), b.size()) when one is a prefix of the other. Compares a machine word at a
// time, so a megabyte costs tens of microseconds.
size_t SharedPrefixLength(std::string_view a, std::string_view b);

// The same for the bytes the two texts share at their end.
size_t SharedSuffixLength(std::string_view a, std::string_view b);

}  // namespace tapwise::base
