/*
 * Answers the conversation endpoints by asking the conversation service for logs and turning the
 * result into JSON. The listing across projects is sorted, cut to one page and built whole in a
 * json::Writer, while the two endpoints that return messages pass the encoder's pieces through
 * JSONReply. Parameters and the service's result are checked before a body is begun, so an error
 * status can still be chosen. Both listings give the service a stop check made from the request's
 * context and return without a reply once the client has gone.
 */
#include "handler/conversation_handlers.h"

#include <algorithm>

#include "base/logger.h"
#include "conversations/conversation_json.h"
#include "conversations/conversation_text.h"
#include "handler/responses.h"
#include "json/writer.h"

namespace tapwise::handler {
namespace {

// Keys go out in alphabetical order here and in WriteSummary; tests compare whole bodies, so a new
// key has to take its sorted place.
void WriteSubagent(json::Writer& w, const conversations::SubagentLog& s) {
  w.BeginObject();
  w.Key("agentType");
  w.String(s.AgentType);
  w.Key("description");
  w.String(s.Description);
  w.Key("firstMessage");
  w.String(s.FirstMessage);
  w.Key("id");
  w.String(s.SessionID);
  w.Key("lastActivity");
  w.String(base::FormatRFC3339(s.EndTime));
  w.Key("projectName");
  w.String(s.Project);
  w.Key("requestCount");
  w.Int(s.MessageCount);
  w.Key("startTime");
  w.String(base::FormatRFC3339(s.StartTime));
  w.EndObject();
}

void WriteSummary(json::Writer& w, const conversations::ConversationSummary& s) {
  w.BeginObject();
  // Tests presence, not value: a cost of 0 is written, an absent one leaves the key out.
  if (s.Notes.ClientCostUSD) {
    w.Key("clientCostUSD");
    w.Number(*s.Notes.ClientCostUSD);
  }
  w.Key("duration");
  // Milliseconds, fractions included: 00:00:00.5Z to 00:01:30.9Z gives 90400, although the two
  // formatted times drop the fractions.
  w.Int(base::MillisBetween(s.StartTime, s.EndTime));
  w.Key("firstMessage");
  w.String(s.FirstMessage);
  w.Key("id");
  w.String(s.SessionID);
  w.Key("lastActivity");
  w.String(base::FormatRFC3339(s.EndTime));
  w.Key("projectName");
  w.String(s.ProjectName);
  w.Key("requestCount");
  w.Int(s.MessageCount);
  w.Key("startTime");
  w.String(base::FormatRFC3339(s.StartTime));
  if (!s.Subagents.empty()) {
    w.Key("subagents");
    w.BeginArray();
    for (const conversations::SubagentLog& sub : s.Subagents) WriteSubagent(w, sub);
    w.EndArray();
  }
  if (!s.Notes.Title.empty()) {
    w.Key("title");
    w.String(s.Notes.Title);
  }
  if (s.TooLarge) {
    w.Key("tooLarge");
    w.Bool(true);
  }
  w.EndObject();
}

// True once the request's client has gone: a listing for nobody stops.
conversations::StopCheck ClientLeft(const http::Request& r) {
  // The check holds its own copy of the context pointer, so it does not depend on the request
  // object. A request without a context never counts as gone.
  return [context = r.context] { return context && context->Cancelled(); };
}

// writeJSONResponse for replies that may be large (whole conversations): the text goes out
// in slices once more than 1 MiB is pending instead of being held whole, and a small reply
// is a single write as before. An encoding failure before anything was sent gives the 500
// plain-text reply.
class JSONReply {
 public:
  static constexpr size_t kSliceBytes = 1 << 20;

  explicit JSONReply(http::ResponseWriter& w) : w_(w) {}

  // The size is tested after the piece is added, so a slice can exceed kSliceBytes by up to one
  // piece.
  void Append(std::string_view piece) {
    pending_ += piece;
    if (pending_.size() >= kSliceBytes) Send();
  }

  // Call once, after the last Append. A failure before the first slice drops the pending text and
  // sends the 500; after it the status is already out, so the error is only logged.
  void Finish(const base::Status& encoded) {
    if (!encoded) {
      base::Logger::Standard().Log("❌ Error encoding JSON response: " + encoded.error().message());
      if (!started_) {
        WritePlainError(w_, "Internal server error", 500);
        return;
      }
    }
    pending_ += '\n';
    Send();
  }

 private:
  void Send() {
    // Headers have to be set before the first Write, which sends them.
    if (!started_) w_.Header().Set("Content-Type", "application/json");
    started_ = true;
    (void)w_.Write(pending_);
    pending_.clear();
  }

  http::ResponseWriter& w_;
  std::string pending_;
  bool started_ = false;
};

}  // namespace

void SortByLastActivity(std::vector<conversations::ConversationSummary>* summaries) {
  // The formatted time keeps whole seconds; the seconds count is that time read back.
  std::stable_sort(
      summaries->begin(), summaries->end(),
      [](const conversations::ConversationSummary& a, const conversations::ConversationSummary& b) {
        // Comparing b with a puts the newest first; equal seconds keep the order the service gave.
        return b.EndTime.seconds < a.EndTime.seconds;
      });
}

void ConversationHandlers::GetConversations(http::ResponseWriter& w, http::Request& r) {
  auto summaries = conversationService_.GetConversationSummaries(ClientLeft(r));
  // A stopped listing comes back as a failure too, so this test comes before the error is logged.
  if (!summaries && ClientLeft(r)()) return;  // nobody is left to answer
  if (!summaries) {
    base::Logger::Standard().Log("❌ Error getting conversations: " + summaries.error().message());
    WriteErrorResponse(w, "Failed to get conversations", 500);
    return;
  }
  SortByLastActivity(&*summaries);

  const int64_t page = ParsePagingParam(r.Query("page"));
  const int64_t limit = ParsePagingParam(r.Query("limit"));
  const auto count = static_cast<int64_t>(summaries->size());
  // With 3 summaries, limit 2 and page 2 the window is index 2 up to, not including, 3.
  const PageWindow window = ComputePage(page, limit, count);

  json::Writer out;
  out.BeginObject();
  out.Key("conversations");
  // An absent or negative page counts as the first page here.
  if (count == 0 && page <= 1) {
    // The first page of nothing at all is null; any later page is an empty array.
    out.Null();
  } else {
    out.BeginArray();
    for (int64_t i = window.start; i < window.end; ++i) WriteSummary(out, (*summaries)[i]);
    out.EndArray();
  }
  out.EndObject();
  WriteEncodedJSON(w, out);
}

void ConversationHandlers::GetConversationByID(http::ResponseWriter& w, http::Request& r) {
  auto id = r.path_vars.find("id");
  if (id == r.path_vars.end() || id->second.empty()) {
    WritePlainError(w, "Session ID is required", 400);
    return;
  }
  const std::string project = r.Query("project");
  if (project.empty()) {
    WritePlainError(w, "Project path is required", 400);
    return;
  }
  // Whatever the cause of a failure, the client sees the same 404; the cause goes to the log only.
  auto conversation = conversationService_.GetConversation(project, id->second);
  if (!conversation) {
    base::Logger::Standard().Log("❌ Error getting conversation: " + conversation.error().message());
    WritePlainError(w, "Conversation not found", 404);
    return;
  }
  // Created only after the service has succeeded, so the error replies above keep their own status
  // and content type.
  JSONReply reply(w);
  const base::Status encoded = conversations::EmitConversation(
      *conversation, [&](std::string_view piece) { reply.Append(piece); });
  reply.Finish(encoded);
}

void ConversationHandlers::GetConversationsByProject(http::ResponseWriter& w, http::Request& r) {
  const std::string project = r.Query("project");
  if (project.empty()) {
    WritePlainError(w, "Project path is required", 400);
    return;
  }
  auto conversations = conversationService_.GetConversationsByProject(project, ClientLeft(r));
  if (!conversations && ClientLeft(r)()) return;
  if (!conversations) {
    base::Logger::Standard().Log("❌ Error getting project conversations: " +
                                 conversations.error().message());
    // A JSON error body, unlike the plain text for a missing project.
    WriteErrorResponse(w, "Failed to get project conversations", 500);
    return;
  }
  JSONReply reply(w);
  const base::Status encoded = conversations::EmitConversationList(
      *conversations, [&](std::string_view piece) { reply.Append(piece); });
  reply.Finish(encoded);
}

}  // namespace tapwise::handler
