// The default text form of a value used in log messages (the "%v" of message formats):
// a text as it is, true/false, null as "<nil>", numbers via FormatNumberV ("123456",
// "1.234567e+06", "1e-05"), arrays as "[a b c]", objects as "map[k1:v1 k2:v2]" in key order.
#pragma once

#include <string>

#include "json/value.h"

namespace tapwise::json {

std::string FormatV(const Value& v);

}  // namespace tapwise::json
