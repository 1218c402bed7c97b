// What changed between two consecutive prompts of a session, on their exact bytes: the
// turns appended, and what changed before the append (tools, system blocks, earlier
// messages, cache_control marks). The provider's prompt cache keeps a prefix in the order
// tools, system, messages; the first change in that order is where the cache broke.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tapwise::model {

struct BlockChange {
  std::string part;   // "tools", "system" or "messages"
  int64_t index = 0;  // the element's position in its part, from 0 (a system text is 0)
  // "changed"; "cache_control" when only cache_control marks differ (or a text is written
  // as a plain string in one and as its one text block in the other); "added" (only in the
  // newer) or "removed" (only in the older).
  std::string kind;
  // Where the element starts in the newer body, in bytes; for "removed", in the older one.
  int64_t offset = 0;
};

struct PromptDiff {
  // The byte offset of the first difference of the two bodies; nullopt when identical.
  std::optional<int64_t> first_difference;
  // Messages of the newer prompt past the older one's last.
  int64_t appended_messages = 0;
  // Changes before the append, in cache order (tools, system, messages).
  std::vector<BlockChange> changed;
  // The first change of `changed` that is more than a moved cache_control mark: the block
  // from which the cached prefix could not be reused; nullopt when there is none.
  std::optional<BlockChange> broken_at;
};

// Compares two Messages API request bodies. Fails when either is not a JSON object.
base::Result<PromptDiff> DiffPrompts(std::string_view older, std::string_view newer);

}  // namespace tapwise::model
