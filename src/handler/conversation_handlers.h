// The conversation endpoints of the browser page, over the assistant client's own logs:
//
//   GET /api/conversations            one page of summaries across all projects, most
//                                     recently active first (query page, limit)
//   GET /api/conversations/project    the non-empty conversations of one project, whole
//                                     (query project)
//   GET /api/conversations/{id}       one whole conversation (query project)
//
// They keep no state of their own and are safe to call from any thread.
#pragma once

#include <string>
#include <vector>

#include "conversations/conversation_service.h"
#include "http/request.h"

namespace tapwise::handler {

class ConversationHandlers {
 public:
  explicit ConversationHandlers(conversations::ConversationService& conversationService)
      : conversationService_(conversationService) {}

  // {"conversations":[...]}: the page of summaries (null when there are no conversations
  // at all, an empty array for a page past the end). 500 JSON error body "Failed to get
  // conversations" when the reader fails.
  void GetConversations(http::ResponseWriter& w, http::Request& r);
  // One conversation of project `project` with the session identifier of the path variable
  // "id". 400 plain text "Session ID is required" / "Project path is required"; 404 plain
  // text "Conversation not found" when it cannot be read.
  void GetConversationByID(http::ResponseWriter& w, http::Request& r);
  // The array of the project's conversations that hold messages (null when none). 400 plain
  // text "Project path is required"; 500 JSON error body "Failed to get project
  // conversations" when the directory cannot be listed.
  void GetConversationsByProject(http::ResponseWriter& w, http::Request& r);

 private:
  conversations::ConversationService& conversationService_;
};

// The summaries ordered by last activity at whole-second resolution, newest first.
void SortByLastActivity(std::vector<conversations::ConversationSummary>* summaries);

}  // namespace tapwise::handler
