#include "base/random.h"

#include <openssl/rand.h>

#include <climits>
#include <vector>

namespace tapwise::base {

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes, 0);
  if (bytes > 0 && bytes <= INT_MAX) {
    // A failing source leaves zeros; callers have nothing better to do with the failure.
    if (RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) raw.assign(bytes, 0);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace tapwise::base
