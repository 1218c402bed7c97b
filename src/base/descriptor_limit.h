// The process's limit on open file descriptors.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace tapwise::base {

// Raises the soft limit on open descriptors to the hard one and returns the new soft limit.
Result<uint64_t> RaiseDescriptorLimit();

}  // namespace tapwise::base
