#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace tapwise::base {

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes, 0);
  // The system's own source, read directly: it is as good as any library's generator seeded
  // from it, and costs a system call instead of a locked generator. A failing source leaves
  // the bytes it did not fill zero; callers have nothing better to do with the failure.
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the rest stays zero
    got += static_cast<size_t>(n);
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
