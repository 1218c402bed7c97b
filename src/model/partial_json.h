// Tool input as far as it goes: the pieces of an input_json_delta stream that stopped before
// their JSON text was whole, completed the way the official client libraries complete them
// for a message that ended early.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tapwise::model {

// The JSON text that `text`, a cut-off beginning of a JSON text, is completed to: a string
// cut inside is dropped, as are a number or literal that more characters could still
// change, a key without its value, a trailing ':' or ','; then the open objects and arrays
// are closed. Nullopt when `text` holds anything but the beginning of JSON (a word that is
// no literal, a stray character, a closing bracket that closes nothing open), or when what
// is left is no JSON. A whole JSON text is returned unchanged in meaning.
std::optional<std::string> CompletePartialJSON(std::string_view text);

}  // namespace tapwise::model
