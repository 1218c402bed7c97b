// Where config.yaml is looked for.
#pragma once

#include <string>
#include <string_view>

namespace tapwise::config {

// The directory part of a path, cleaned; "." when it has none.
std::string DirName(std::string_view path);

// The config.yaml to read for a program invoked as argv0: the parent of argv0's directory
// joined with "config.yaml" when that entry exists; otherwise the first of "config.yaml",
// "../config.yaml" and "../../config.yaml" (relative to the working directory) that
// exists; otherwise the first candidate anyway. Any kind of entry counts as existing.
std::string LocateConfigFile(std::string_view argv0);

}  // namespace tapwise::config
