// The history commands: `tapwise requests|show|sessions|stats|export|diff|prune`, which ask a
// running Tapwise over its JSON API (so they work in team mode and behind the access
// token) and print an aligned table, or with --json the API's answer as it came.
//
// Exit status: 0 done, 1 the call failed (Tapwise not running, token refused, an error
// answer), 2 a command line that cannot be used. Errors go to standard error, saying what
// to do.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tapwise::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Whether `name` is one of the history commands.
bool IsHistoryCommand(std::string_view name);

// One line per history command, "  name  summary", for a usage text.
std::string HistoryCommandsUsage();

// Runs the command with the words after it. argv0 locates the settings as the proxy's
// start does (for the port and the token file).
int RunHistoryCommand(std::string_view argv0, std::string_view name,
                      const std::vector<std::string>& args);

}  // namespace tapwise::cli
