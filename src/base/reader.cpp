/*
 * Serves bytes from memory through a moving position, and drains a Reader into a string. Both
 * drain loops pull up to 64 KiB at a time until a read gives 0, and neither closes the reader.
 */
#include "base/reader.h"

#include <algorithm>
#include <cstring>

namespace tapwise::base {

Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t count = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, count);
  pos_ += count;
  return count;
}

Result<size_t> SharedStringReader::Read(char* buf, size_t n) {
  // A null pointer reads as an empty stream.
  if (!data_) return 0;
  size_t count = std::min(n, data_->size() - pos_);
  std::memcpy(buf, data_->data() + pos_, count);
  pos_ += count;
  return count;
}

Result<BoundedRead> ReadAllBounded(Reader& reader, size_t limit, int64_t expected) {
  constexpr size_t kJumpToLimit = 64 << 20;
  BoundedRead out;
  // A declared length over the limit is refused before the first read. Testing for a positive
  // value first keeps -1 from turning into a huge unsigned number.
  if (expected > 0 && static_cast<uint64_t>(expected) > limit) {
    out.too_large = true;
    return out;
  }
  if (expected > 0) out.data.reserve(static_cast<size_t>(expected));
  char buf[64 * 1024];
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // Checked before appending, so data never passes the limit; exactly the limit is accepted.
    if (out.data.size() + *n > limit) {
      out.data = std::string();
      out.too_large = true;
      return out;
    }
    if (out.data.size() + *n > out.data.capacity() && out.data.size() >= kJumpToLimit) {
      out.data.reserve(limit);
    }
    out.data.append(buf, *n);
  }
}

Result<std::string> ReadAll(Reader& reader, std::string* partial) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    if (!n) {
      // *partial is written only on this path; after success it keeps its old value.
      if (partial) *partial = std::move(out);
      return std::unexpected(n.error());
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace tapwise::base
