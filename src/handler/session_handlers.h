// The session, search and spend endpoints of the browser page:
//
//   GET /api/sessions?page=&limit=&q=   sessions newest first, with title, times, project,
//                                       request count, agents, tokens by kind, cost, errors
//   GET /api/sessions/{id}              one session's requests in order and as a tree of
//                                       agent runs (subagent requests under the Agent call
//                                       that started them)
//   GET /api/stats?since=               totals by model, agent and day; latency
//                                       percentiles over successful requests only
//
// Titles and projects come from the client's conversation logs when it kept one for the
// session. Safe to call from any thread.
#pragma once

#include "conversations/conversation_service.h"
#include "http/request.h"
#include "store/storage_service.h"

namespace tapwise::handler {

class SessionHandlers {
 public:
  SessionHandlers(store::StorageService& store, conversations::ConversationService& logs)
      : store_(store), logs_(logs) {}

  void ListSessions(http::ResponseWriter& w, http::Request& r);
  void GetSession(http::ResponseWriter& w, http::Request& r);
  void GetStats(http::ResponseWriter& w, http::Request& r);

 private:
  store::StorageService& store_;
  conversations::ConversationService& logs_;
};

// The `since` parameter as the stored timestamps' form: "" for everything; a duration such
// as "24h" or "7d" back from now; a date "YYYY-MM-DD" or an RFC 3339 time. nullopt when it is
// none of these.
std::optional<std::string> ParseSince(std::string_view since);

}  // namespace tapwise::handler
