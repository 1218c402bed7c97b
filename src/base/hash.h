// Message digests.
#pragma once

#include <string>
#include <string_view>

namespace tapwise::base {

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// SHA-256 of the bytes in standard Base64 with padding (44 characters), the form that
// Content-Security-Policy hash sources take.
std::string Sha256Base64(std::string_view data);

}  // namespace tapwise::base
