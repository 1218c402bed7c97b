// Whole-file reads.
#pragma once

#include <string>

#include "base/error.h"

namespace tapwise::base {

// The whole content of a file. Missing, unreadable files and directories are errors
// ("open index.html: No such file or directory", "read dir: Is a directory").
Result<std::string> ReadFile(const std::string& path);

}  // namespace tapwise::base
