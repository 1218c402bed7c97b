// The one table of every setting: its config.yaml key, its environment variable and its
// default as a user reads it. The command-line help prints it, the unknown-key check of
// config.yaml takes its known keys from it, and the documentation tests hold the README's
// table and config.example.yaml to it. A new setting is one new row here.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tapwise::config {

struct SettingInfo {
  std::string_view key;           // dotted config.yaml path, "server.port"
  std::string_view env;           // "" when no variable sets it
  std::string_view default_text;  // the default as the README's table writes it
  // The key holds a mapping of the user's own names (agent names, model prefixes): the
  // names below it are not checked against this table.
  bool open_mapping = false;
};

std::span<const SettingInfo> Settings();

// Whether `path` (dotted, "server.limits") is a setting or a section holding settings.
bool IsKnownKey(std::string_view path);

// Whether `path` lies below a key that holds the user's own names.
bool IsInsideOpenMapping(std::string_view path);

// The known key at the same level as `path` (same parent section) nearest to it in
// spelling, as a dotted path; "" when none is close enough to be a likely misspelling.
std::string NearestKnownKey(std::string_view path);

}  // namespace tapwise::config
