// Where the files shipped beside the program are found: the page (index.html), the price
// list (pricing.yaml) and the README. The same rule holds from any working directory:
//
//   1. the repository layout of the invocation path: <directory of argv0>/../<name>, so
//      build/tapwise finds the repository root's files (and a program linked into
//      <dir>/bin finds <dir>/<name>); not for a program found through the search path;
//   2. the repository layout of the binary itself, its links resolved;
//   3. the installed layout: <directory of the binary>/../share/tapwise/<name>
//      (the README under ../share/doc/tapwise).
#pragma once

#include <string>
#include <string_view>

namespace tapwise::config {

struct AssetLocation {
  std::string path;    // absolute; "" when the file was found nowhere
  std::string origin;  // "repository" or "installed"; "" when not found
  // Every place looked at, in order, for a message when nothing was found.
  std::string tried;
};

// Finds `name` ("index.html", "pricing.yaml") for a program invoked as argv0. Only regular
// files count.
AssetLocation LocateAsset(std::string_view argv0, std::string_view name);

// The README, found the same way (installed under share/doc/tapwise).
AssetLocation LocateReadme(std::string_view argv0);

}  // namespace tapwise::config
