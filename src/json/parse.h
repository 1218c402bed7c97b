// Parsing JSON text into a generic Value.
#pragma once

#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace tapwise::json {

// Parses one JSON value (RFC 8259, nesting up to kMaxDepth). Invalid UTF-8 is replaced first,
// one U+FFFD per bad byte, so such text parses. Numbers become doubles; of two equal object
// keys the later wins; a number too large for a double fails.
base::Result<Value> Parse(std::string_view text);

}  // namespace tapwise::json
