// The flags of the history commands: `--name value`, `--name=value`, short aliases (`-q`),
// switches (`--json`) and the positional words, checked against what the command takes.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tapwise::cli {

struct FlagRule {
  std::string_view name;   // without the dashes: "session"
  std::string_view alias;  // a one-letter alias ("q" for -q), or empty
  bool is_switch = false;  // takes no value
};

struct ParsedFlags {
  std::map<std::string, std::string> values;  // by name; a switch holds "true"
  std::vector<std::string> positional;

  bool Has(std::string_view name) const { return values.contains(std::string(name)); }
  std::string Get(std::string_view name) const;
};

// Fails with a message for the user on an unknown flag, a flag without its value, or a flag
// given twice. "--" ends the flags.
base::Result<ParsedFlags> ParseFlags(std::span<const std::string> args,
                                     std::span<const FlagRule> rules);

// A point in the past as RFC 3339 UTC: "30d", "12h", "90m", "1h30m" count back from `now`
// (seconds since 1970); a date ("2025-01-31") or an RFC 3339 time is taken as it is. nullopt
// when the text is neither.
std::optional<std::string> TimeAgo(std::string_view text, int64_t now);

}  // namespace tapwise::cli
