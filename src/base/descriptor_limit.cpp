/*
 * Reads the descriptor limits and lifts the soft one to the hard one, turning a failed system call
 * into an error with its errno text.
 */
#include "base/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tapwise::base {

Result<uint64_t> RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Fail(std::string("getrlimit: ") + std::strerror(errno));
  }
  // Equal limits need no setrlimit call.
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return Fail(std::string("setrlimit: ") + std::strerror(errno));
    }
    limit = raised;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace tapwise::base
