// Who may reach the proxy: whether it is exposed (listening beyond loopback, or told to
// act so), and the access token it then requires.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace tapwise::config {

// Whether require_token holds "true", "1", "yes" or "on" (any letter case).
bool TokenRequired(const ServerConfig& server);

struct AccessToken {
  std::string token;
  std::string file;        // the file it was read from or written to; empty when from a setting
  bool generated = false;  // written just now
  std::string warning;     // for the start-up log: the token is shorter than advised
};

// Shorter tokens are refused; shorter than kAdvisedTokenLength they are warned about (the
// generated one has 64 characters).
inline constexpr size_t kShortestToken = 16;
inline constexpr size_t kAdvisedTokenLength = 32;

// The token from server.token / TAPWISE_TOKEN, else the one kept in `<directory of the
// database>/tapwise.token`, created at first use with 32 random bytes in hexadecimal and
// mode 0600 (a file that others could read is narrowed to 0600). Fails when the file can
// neither be read nor created, and for a token shorter than kShortestToken: it would be
// guessed in seconds. Neither message holds the token.
base::Result<AccessToken> ResolveAccessToken(const Config& cfg);

// The token file's path for a database path.
std::string TokenFilePath(const std::string& db_path);

}  // namespace tapwise::config
