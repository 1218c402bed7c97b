/*
 * Retries a read(2) that a signal interrupted, so callers see bytes, 0 at end of file, or a named
 * error.
 */
#include "base/fd_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tapwise::base {

Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return Fail("read " + name_ + ": " + std::strerror(errno));
  }
}

}  // namespace tapwise::base
