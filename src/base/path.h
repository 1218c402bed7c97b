// Lexical path cleaning, the one rule that every path of the system goes through.
#pragma once

#include <string>
#include <string_view>

namespace tapwise::base {

// The shortest lexically equal path: runs of "/" become one, "." segments go, each ".."
// removes the segment before it (a rooted path never climbs above "/", a relative one keeps
// leading ".."), no trailing "/"; the empty path becomes ".".
std::string CleanPath(std::string_view path);

// The path made absolute against the working directory and cleaned; the path as given when
// the working directory cannot be read.
std::string AbsolutePath(const std::string& path);

}  // namespace tapwise::base
