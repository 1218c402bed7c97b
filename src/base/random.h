// Cryptographic random values.
#pragma once

#include <cstddef>
#include <string>

namespace tapwise::base {

// `bytes` random bytes from the system's cryptographic source, each written as two
// lower-case hexadecimal digits (high half first). A failure of the source is not
// reported: the bytes it could not fill are zero.
std::string RandomHex(size_t bytes);

}  // namespace tapwise::base
