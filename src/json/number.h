// Number spelling shared by the JSON writer and the %v text form, and number parsing for the
// reader. Formatting starts from the shortest digit string that reads back to the same double.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tapwise::json {

// Appends a finite double in JSON form: plain decimal notation for magnitudes in [1e-6, 1e21)
// and zero, exponent notation outside ("1e+21", "1e-7"). -0 is written "-0".
void AppendJSONNumber(std::string& out, double d);

// The %v text of a double: exponent notation with at least two exponent digits when the
// decimal exponent is below -4 or at least 6 ("1.234567e+06", "1e-05"), plain otherwise
// ("123456"). NaN and infinities print as "NaN", "+Inf" and "-Inf".
std::string FormatNumberV(double d);

// Reads a JSON number literal. Values too large for a double give nullopt; values too small
// round to zero (or to a subnormal) without error.
std::optional<double> ParseNumber(std::string_view literal);

}  // namespace tapwise::json
