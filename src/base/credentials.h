// The shapes credentials have in text: "sk-..." keys, JSON Web Tokens, and "Bearer ..." or
// "Basic ..." authorisation values.
#pragma once

#include <string>
#include <string_view>

namespace tapwise::base {

// True when the value starts with "Bearer " or "Basic " (any letter case, after spaces), or
// when one of its words (split at spaces, tabs and , ; = : " ') is a key or a token.
bool LooksLikeCredential(std::string_view value);

// The text with every word that is a key or a token, and the word after "Bearer" or
// "Basic", replaced by "[REDACTED]"; the rest is left as it is.
std::string RedactCredentials(std::string_view text);

}  // namespace tapwise::base
