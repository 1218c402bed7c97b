// The assistant client's conversation logs: one JSON Lines file per conversation under
// ~/.claude/projects/<project>/<session>.jsonl, read on demand and never written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tapwise::conversations {

// One decoded line of a log file. Every member is written out, in this order.
struct ConversationMessage {
  std::optional<std::string> ParentUUID;  // null when absent
  bool IsSidechain = false;
  std::string UserType;
  std::string CWD;
  std::string SessionID;
  std::string Version;
  std::string Type;
  std::optional<std::string> Message;  // the exact JSON text of "message"; nullopt when absent
  std::string UUID;
  std::string Timestamp;
  base::Time ParsedTime = base::Time::Zero();  // Timestamp read as RFC 3339; never written
};

// What the client noted about a session in records of its own.
struct SessionNotes {
  std::string Title;                    // the latest "ai-title" record's title
  std::optional<double> ClientCostUSD;  // the latest "cost-state" record's total cost
};

// A subagent's log (<project>/<session>/subagents/agent-<id>.jsonl) with its meta.json.
struct SubagentLog {
  std::string SessionID;  // the file name without ".jsonl"
  std::string Project;    // the directory below the root that holds the file
  std::string AgentType;  // from meta.json; empty when unknown
  std::string Description;
  int64_t MessageCount = 0;
  base::Time StartTime = base::Time::Zero();
  base::Time EndTime = base::Time::Zero();
  std::string FirstMessage;
};

// One log file.
struct Conversation {
  std::string SessionID;                      // file name without ".jsonl"
  std::string ProjectPath;                    // the project text the file was read for
  std::string ProjectName;                    // same text as ProjectPath
  std::vector<ConversationMessage> Messages;  // oldest first; written as null when empty
  base::Time StartTime = base::Time::Zero();
  base::Time EndTime = base::Time::Zero();
  int64_t MessageCount = 0;
  base::Time FileModTime = base::Time::Zero();  // never written
  SessionNotes Notes;                           // never written
};

// What the listing shows of one conversation, without its messages.
struct ConversationSummary {
  std::string SessionID;
  std::string ProjectName;
  base::Time StartTime = base::Time::Zero();
  base::Time EndTime = base::Time::Zero();
  int64_t MessageCount = 0;
  base::Time FileModTime = base::Time::Zero();
  // The first user text in message order, cut to 200 bytes plus "..." when longer; empty
  // when no user message carries text.
  std::string FirstMessage;
  // The file is over the size bound of the reader: nothing of it was read, the times are
  // the file's modification time and the count is 0.
  bool TooLarge = false;
  SessionNotes Notes;
  // The session's subagent logs; set by GetConversationSummaries, which lists them here
  // instead of as conversations of their own.
  std::vector<SubagentLog> Subagents;
};

// Asked now and then during a long reading; true stops it (the client has left).
using StopCheck = std::function<bool()>;

// Summarises a whole conversation the way the listing does: the preview comes from the
// first message of type "user" (in stored order) whose message yields text.
ConversationSummary SummarizeConversation(const Conversation& conversation);

// Reader of the conversation logs. Safe for concurrent use; results belong to the caller.
class ConversationService {
 public:
  virtual ~ConversationService() = default;

  // One conversation, also when it holds no message. Paths that lead outside the root fail
  // like a missing file.
  virtual base::Result<Conversation> GetConversation(const std::string& project,
                                                     const std::string& session_id) = 0;
  // Every readable conversation below the root by project, each list newest file first.
  // Never fails.
  virtual base::Result<std::map<std::string, std::vector<Conversation>>> GetConversations() = 0;
  // The project's conversations that hold messages, newest file first; an empty vector
  // when none. Fails when the project directory cannot be listed.
  virtual base::Result<std::vector<Conversation>> GetConversationsByProject(
      const std::string& project) = 0;
  // Like GetConversationsByProject; a listing that `stop` ends fails with "reading
  // cancelled". This default ignores `stop`.
  virtual base::Result<std::vector<Conversation>> GetConversationsByProject(
      const std::string& project, const StopCheck& stop) {
    return GetConversationsByProject(project);
  }

  // The summaries of every conversation GetConversations yields, ordered by project and
  // within each project newest file first. This default summarises GetConversations; the
  // log reader answers it without holding whole conversations in memory.
  virtual base::Result<std::vector<ConversationSummary>> GetConversationSummaries();
  // Like GetConversationSummaries; a listing that `stop` ends fails with "reading
  // cancelled". This default ignores `stop`.
  virtual base::Result<std::vector<ConversationSummary>> GetConversationSummaries(
      const StopCheck& stop) {
    return GetConversationSummaries();
  }
};

// $HOME/.claude/projects, or the relative ".claude/projects" when HOME is unset or empty.
std::string DefaultConversationsRoot();
// The reader rooted at DefaultConversationsRoot(). Never fails. Log files over
// max_file_bytes are not read: listed as too large, not found by id.
std::unique_ptr<ConversationService> NewConversationService(int64_t max_file_bytes = int64_t{2}
                                                                                     << 30);
// The reader rooted at the given directory.
std::unique_ptr<ConversationService> NewConversationServiceAt(std::string root,
                                                              int64_t max_file_bytes = int64_t{2}
                                                                                       << 30);

}  // namespace tapwise::conversations
