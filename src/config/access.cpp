/*
 * Provides the token that clients must present. ResolveAccessToken takes it from the settings if
 * one is given, else reads the token file beside the database, or creates that file when it does
 * not exist. Whatever the source, the token then passes through CheckLength, which refuses it,
 * adds a warning or lets it through.
 */
#include "config/access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/ascii.h"
#include "base/file.h"
#include "base/random.h"

namespace tapwise::config {
namespace {

constexpr size_t kTokenBytes = 32;

base::Error SystemError(std::string_view op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

base::Result<AccessToken> ReadTokenFile(const std::string& path) {
  struct stat st {};
  // The mask 077 covers the group and other bits: 0640 leaves 040 and is narrowed, while 0600
  // leaves 0. If the mode cannot be changed, the file is not used at all.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(SystemError("chmod", path, errno));
  }
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  // The line feed written at creation, or left by an editor, is not part of the token.
  std::string token = std::string(base::TrimRightASCII(*text, "\n\r "));
  if (token.empty()) return base::Fail("token file " + path + " is empty");
  return AccessToken{std::move(token), path, false};
}

base::Result<AccessToken> CreateTokenFile(const std::string& path) {
  // O_EXCL makes the call fail if the path already exists, so an existing token is not
  // overwritten. The mode is given at creation, leaving no moment when others could read the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(SystemError("create", path, errno));
  std::string token = base::RandomHex(kTokenBytes);
  std::string line = token + "\n";
  bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // Saved at once, because close and unlink may change errno.
  int err = errno;
  // A failed close counts only after a good write; otherwise the earlier error is the one to
  // report.
  if (::close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  // A partly written file is removed, or the next start would read a truncated token from it.
  if (!written) {
    ::unlink(path.c_str());
    return std::unexpected(SystemError("write", path, err));
  }
  return AccessToken{std::move(token), path, true};
}

// Refuses a token that is too short to hold against guessing, and warns about a short one.
base::Result<AccessToken> CheckLength(AccessToken token) {
  const std::string where =
      token.file.empty() ? "TAPWISE_TOKEN / server.token" : "the token in " + token.file;
  const std::string length = std::to_string(token.token.size()) + " characters";
  // With the limits 16 and 32, a token of 15 characters is refused, 16 to 31 bring a warning, and
  // 32 pass silently.
  if (token.token.size() < kShortestToken) {
    return base::Fail("failed to set up the access token: " + where + " has only " + length +
                      "; beyond loopback it needs at least " + std::to_string(kShortestToken) +
                      " (" + std::to_string(kAdvisedTokenLength) +
                      " or more advised), or none to have one generated");
  }
  if (token.token.size() < kAdvisedTokenLength) {
    token.warning = where + " has only " + length + "; " + std::to_string(kAdvisedTokenLength) +
                    " or more are advised";
  }
  return token;
}

}  // namespace

bool TokenRequired(const ServerConfig& server) {
  // Other values, the empty one included, mean that no token is demanded.
  std::string v = base::ToLowerASCII(server.RequireToken);
  return v == "true" || v == "1" || v == "yes" || v == "on";
}

std::string TokenFilePath(const std::string& db_path) {
  size_t slash = db_path.rfind('/');
  // "data/x.db" gives "data/tapwise.token"; a path without a slash gives a file in the working
  // directory.
  if (slash == std::string::npos) return "tapwise.token";
  return db_path.substr(0, slash + 1) + "tapwise.token";
}

base::Result<AccessToken> ResolveAccessToken(const Config& cfg) {
  // A configured token wins, and the token file is then neither read nor created.
  if (!cfg.Server.Token.empty()) return CheckLength(AccessToken{cfg.Server.Token, "", false});
  const std::string path = TokenFilePath(cfg.Storage.DBPath);
  struct stat st {};
  auto token = ::stat(path.c_str(), &st) == 0 ? ReadTokenFile(path) : CreateTokenFile(path);
  if (!token) return base::Fail(token.error(), "failed to set up the access token");
  return CheckLength(std::move(*token));
}

}  // namespace tapwise::config
