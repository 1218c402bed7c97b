#include "base/shared_prefix.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tapwise::base {
namespace {

// Long runs are compared a block at a time with memcmp, which the C library does with the
// widest loads the machine has; the words of the first block that differs find the byte.
constexpr size_t kBlock = 512;

}  // namespace

size_t SharedPrefixLength(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
  // Word by word while the words agree; memcpy keeps the loads free of alignment rules.
  for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a.data() + i, sizeof x);
    std::memcpy(&y, b.data() + i, sizeof y);
    if (x != y) break;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

size_t SharedSuffixLength(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  const char* x_end = a.data() + a.size();
  const char* y_end = b.data() + b.size();
  size_t i = 0;
  while (i + kBlock <= n && std::memcmp(x_end - i - kBlock, y_end - i - kBlock, kBlock) == 0) {
    i += kBlock;
  }
  for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, x_end - i - sizeof x, sizeof x);
    std::memcpy(&y, y_end - i - sizeof y, sizeof y);
    if (x != y) break;
  }
  while (i < n && x_end[-1 - static_cast<ptrdiff_t>(i)] == y_end[-1 - static_cast<ptrdiff_t>(i)]) {
    ++i;
  }
  return i;
}

}  // namespace tapwise::base
