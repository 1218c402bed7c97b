// The folder a client session runs in, as the client states it in its environment block:
// "Primary working directory: /path" in a system message near the conversation's start
// (current clients), "Working directory: /path" in the system prompt (older ones). The router
// reads that folder's .claude/agents from the session's first request on, before the
// client's conversation log names the folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/document.h"
#include "model/anthropic.h"

namespace tapwise::model {

// The absolute folder a line of `text` states ("Working directory: <path>" or "Primary
// working directory: <path>", after blanks and a list mark); "" when none does. A path that
// is not absolute or holds a `..` step or a NUL byte is ignored.
std::string_view StatedWorkingFolder(std::string_view text);

// The folder the request's system prompt states, else the first system message among the
// first few `messages` (the request's "messages" value); "" when none does.
std::string WorkingFolderOf(const std::vector<AnthropicSystemMessage>& system, json::Node messages);

}  // namespace tapwise::model
