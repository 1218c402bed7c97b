// The client's own notes in its logs: "ai-title" records name a session, "cost-state"
// records carry the client's running cost figure; and the subagent logs kept below a session
// (<session>/subagents/agent-<id>.jsonl beside agent-<id>.meta.json).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "conversations/conversation_service.h"

namespace tapwise::conversations {

// Takes the title or cost from a line whose decoded type is "ai-title" or "cost-state"; any
// other line, or one without a usable value, leaves the notes as they are.
void ReadSessionNote(std::string_view type, std::string_view line, SessionNotes* notes);

// For a log's directory below the root, "<project>/<session>/subagents", the parent's
// project and session; false for any other directory.
bool ParentOfSubagentLog(std::string_view project, std::string* parent_project,
                         std::string* parent_session);

// The subagent entry for a summary read from `path`, with agent type and description from
// the meta.json beside it (a regular file of at most 64 KiB; otherwise left empty).
SubagentLog SubagentFromSummary(const std::string& path, const ConversationSummary& summary);

}  // namespace tapwise::conversations
