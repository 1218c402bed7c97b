/*
 * Finds a shipped file by trying a short list of places in order. Locate puts the candidates near
 * argv0 and the binary first and the installed one last; FirstExisting returns the first that is a
 * regular file. LocateAsset and LocateReadme differ only in the share subdirectory and the name
 * they pass.
 */
#include "config/assets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "base/path.h"
#include "config/locate.h"

namespace tapwise::config {
namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts too, but a directory does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The directory of the running binary, its links resolved; "" when the system cannot say.
std::string BinaryDirectory() {
  std::error_code ec;
  // With the error code overload a failure does not throw; it yields "", and callers then leave
  // out the binary's candidates.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : exe.parent_path().string();
}

struct Candidate {
  std::string path;
  const char* origin;
};

AssetLocation FirstExisting(const std::vector<Candidate>& candidates) {
  AssetLocation found;
  for (const Candidate& c : candidates) {
    // Made absolute, so the result still holds if the working directory changes later.
    const std::string path = base::AbsolutePath(c.path);
    if (IsRegularFile(path)) {
      found.path = path;
      found.origin = c.origin;
      return found;
    }
    // Only misses are added, so on success `tried` names just the places before the one found.
    found.tried += (found.tried.empty() ? "" : ", ") + path;
  }
  return found;
}

std::vector<Candidate> RepositoryCandidates(std::string_view argv0, std::string_view name) {
  std::vector<Candidate> out;
  // A program found through the search path (no "/" in argv0) has no invocation directory:
  // "../" would be the working directory's parent.
  if (argv0.find('/') != std::string_view::npos) {
    // With argv0 "build/tapwise" and "index.html" this is "build/../index.html", cleaned to
    // "index.html".
    out.push_back({base::CleanPath(DirName(argv0) + "/../" + std::string(name)), "repository"});
  }
  if (const std::string bin = BinaryDirectory(); !bin.empty()) {
    out.push_back({bin + "/../" + std::string(name), "repository"});
  }
  return out;
}

std::vector<Candidate> InstalledCandidates(std::string_view subdir, std::string_view name) {
  const std::string bin = BinaryDirectory();
  if (bin.empty()) return {};
  return {{bin + "/../share/" + std::string(subdir) + "/" + std::string(name), "installed"}};
}

AssetLocation Locate(std::string_view argv0, std::string_view subdir, std::string_view name) {
  std::vector<Candidate> candidates = RepositoryCandidates(argv0, name);
  // Appended last, so a file of the repository layout wins over an installed one.
  for (Candidate& c : InstalledCandidates(subdir, name)) candidates.push_back(std::move(c));
  return FirstExisting(candidates);
}

}  // namespace

AssetLocation LocateAsset(std::string_view argv0, std::string_view name) {
  return Locate(argv0, "tapwise", name);
}

AssetLocation LocateReadme(std::string_view argv0) {
  return Locate(argv0, "doc/tapwise", "README.md");
}

}  // namespace tapwise::config
