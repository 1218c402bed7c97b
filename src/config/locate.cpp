/*
 * Finds config.yaml by testing candidate paths with stat, taking the first from the directory part
 * of argv0.
 */
#include "config/locate.h"

#include <sys/stat.h>

#include <vector>

#include "base/path.h"

namespace tapwise::config {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the substring so that "/proxy" gives "/" and not an empty path.
  return base::CleanPath(path.substr(0, slash + 1));
}

std::string LocateConfigFile(std::string_view argv0) {
  const std::string first = base::CleanPath(DirName(argv0) + "/../config.yaml");
  if (Exists(first)) return first;
  for (const char* candidate : {"config.yaml", "../config.yaml", "../../config.yaml"}) {
    if (Exists(candidate)) return candidate;
  }
  return first;
}

}  // namespace tapwise::config
