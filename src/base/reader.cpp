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

Result<std::string> ReadAll(Reader& reader, std::string* partial) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    if (!n) {
      if (partial) *partial = std::move(out);
      return std::unexpected(n.error());
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace tapwise::base
