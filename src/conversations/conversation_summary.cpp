// Summaries built from whole conversations: the reference the log reader's summary-only
// reading must agree with, and the default listing of any ConversationService.
#include "conversations/conversation_service.h"
#include "conversations/conversation_text.h"

namespace tapwise::conversations {

// Subagents stays empty and TooLarge stays false, as a Conversation carries neither.
ConversationSummary SummarizeConversation(const Conversation& conversation) {
  ConversationSummary s;
  s.SessionID = conversation.SessionID;
  s.ProjectName = conversation.ProjectName;
  s.StartTime = conversation.StartTime;
  s.EndTime = conversation.EndTime;
  s.MessageCount = conversation.MessageCount;
  s.FileModTime = conversation.FileModTime;
  s.Notes = conversation.Notes;
  for (const ConversationMessage& m : conversation.Messages) {
    if (m.Type != "user" || !m.Message) continue;
    std::string text = ExtractTextFromMessage(*m.Message);
    // A user message may hold no text, for instance just a tool result. The search then moves on,
    // so the preview can come from a later message.
    if (text.empty()) continue;
    s.FirstMessage = PreviewText(text);
    break;
  }
  return s;
}

base::Result<std::vector<ConversationSummary>> ConversationService::GetConversationSummaries() {
  auto all = GetConversations();
  if (!all) return std::unexpected(all.error());
  std::vector<ConversationSummary> out;
  // The map supplies the order by project, and the inner loop keeps each list's order as
  // GetConversations returned it.
  for (const auto& [project, conversations] : *all) {
    for (const Conversation& c : conversations) out.push_back(SummarizeConversation(c));
  }
  return out;
}

}  // namespace tapwise::conversations
