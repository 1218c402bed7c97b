/*
 * Answers the session list, single session and statistics requests as JSON from data the store
 * derives from its records. Each handler first gets the store's query interface, then reads its
 * parameters, runs the query and writes the reply with one JSON writer. Titles, projects and the
 * client's own cost come from the conversation logs, joined by session id; a session without a log
 * is still shown. A single session is written twice, as a flat list and as a tree of agent runs.
 * Each successful reply ends with the number of records still pending, if there are some.
 */
#include "handler/session_handlers.h"

#include <map>
#include <unordered_map>

#include "base/duration.h"
#include "base/logger.h"
#include "base/text_cut.h"
#include "base/time.h"
#include "handler/facts_json.h"
#include "handler/responses.h"
#include "json/writer.h"
#include "store/session_queries.h"

namespace tapwise::handler {
namespace {

// The `user` filter: "" (every user) when absent or "all", as the history listing reads it.
std::string UserParam(http::Request& r) {
  std::string user = r.Query("user");
  return user == "all" ? std::string() : user;
}

using LogIndex = std::unordered_map<std::string, conversations::ConversationSummary>;

// The client's conversation summaries by session id; empty when the logs cannot be read.
LogIndex IndexLogs(conversations::ConversationService& logs) {
  // Unreadable logs do not fail the request: titles then come from the first prompt, and project
  // and client cost are null.
  LogIndex index;
  auto summaries = logs.GetConversationSummaries();
  if (!summaries) return index;
  for (auto& s : *summaries) {
    // The id is copied first because the same call moves the summary away. If an id occurs twice,
    // the first summary stays.
    const std::string id = s.SessionID;
    index.emplace(id, std::move(s));
  }
  return index;
}

// `search`: the read also searches the full-text index.
store::DerivedReads QueriesOr501(store::StorageService& store, http::ResponseWriter& w,
                                 bool search = false) {
  // When `queries` is null the 501 has already been sent, so the caller must return without
  // writing.
  store::DerivedReads reads = search ? store.SettledSearch() : store.SettledSessions();
  if (reads.queries == nullptr) WriteErrorResponse(w, "This store keeps no sessions", 501);
  return reads;
}

// Gives 0 when either text is not a valid time, so a bad timestamp shows as no duration and does
// not fail the reply.
int64_t MillisBetweenTexts(const std::string& a, const std::string& b) {
  auto ta = base::ParseRFC3339(a);
  auto tb = base::ParseRFC3339(b);
  return ta && tb ? base::MillisBetween(*ta, *tb) : 0;
}

// A session title of the first prompt: its first words, at most this many bytes.
constexpr size_t kTitleBytes = 100;

std::string TitleOf(const std::string& first_prompt) {
  // A shorter result is the sign that something was cut, and only then is the ellipsis added. It
  // comes on top of the limit, so a title can be three bytes longer.
  const std::string_view cut = base::CutAtWord(first_prompt, kTitleBytes);
  return cut.size() == first_prompt.size() ? first_prompt : std::string(cut) + "…";
}

// The log-side members of a session: title (the log's ai-title, else the first prompt's
// first words), project and the client's own cost figure.
void WriteLogMembers(json::Writer& out, const LogIndex& logs, const std::string& id,
                     const std::string& first_prompt) {
  auto log = logs.find(id);
  // Null when the session has no log; each member below has its own fallback for that.
  const conversations::ConversationSummary* s = log == logs.end() ? nullptr : &log->second;
  out.Key("title");
  out.String(s != nullptr && !s->Notes.Title.empty() ? s->Notes.Title : TitleOf(first_prompt));
  out.Key("project");
  if (s != nullptr) {
    out.String(s->ProjectName);
  } else {
    out.Null();
  }
  out.Key("clientCostUSD");
  // Null says that the client's figure is unknown, which a 0 would hide.
  if (s != nullptr && s->Notes.ClientCostUSD) {
    out.Number(*s->Notes.ClientCostUSD);
  } else {
    out.Null();
  }
}

void WriteSession(json::Writer& out, const store::SessionSummary& s, const LogIndex& logs) {
  out.BeginObject();
  out.Key("id");
  out.String(s.id);
  WriteLogMembers(out, logs, s.id, s.first_prompt);
  out.Key("firstPrompt");
  out.String(s.first_prompt);
  out.Key("firstTime");
  out.String(s.first_time);
  out.Key("lastTime");
  out.String(s.last_time);
  out.Key("duration");
  out.Int(MillisBetweenTexts(s.first_time, s.last_time));
  out.Key("requests");
  out.Int(s.requests);
  out.Key("errors");
  out.Int(s.errors);
  out.Key("agents");
  out.BeginArray();
  for (const std::string& a : s.agents) out.String(a);
  out.EndArray();
  out.Key("tokens");
  WriteTokenTotals(out, s.tokens);
  out.Key("costUSD");
  out.Number(s.cost_usd);
  out.Key("unpricedRequests");
  out.Int(s.unpriced);
  out.EndObject();
}

// Writes members into an object the caller has opened, so the flat list can close it at once and
// the tree can add its runs first.
void WriteRequestMembers(json::Writer& out, const store::RequestFactsRow& r) {
  out.Key("id");
  out.String(r.id);
  out.Key("timestamp");
  out.String(r.timestamp);
  out.Key("model");
  out.String(r.model);
  out.Key("preview");
  out.String(r.preview);
  out.Key("statusCode");
  // A request without a status or token counts gets null for them, which keeps it apart from a
  // real 0.
  if (r.status_code) {
    out.Int(*r.status_code);
  } else {
    out.Null();
  }
  out.Key("inputTokens");
  if (r.input_tokens) {
    out.Int(*r.input_tokens);
  } else {
    out.Null();
  }
  out.Key("outputTokens");
  if (r.output_tokens) {
    out.Int(*r.output_tokens);
  } else {
    out.Null();
  }
  WriteFactsMembers(out, r);
  out.Key("agentCalls");
  out.BeginArray();
  for (const auto& [tool_use_id, type] : r.agent_calls) {
    out.BeginObject();
    out.Key("toolUseId");
    out.String(tool_use_id);
    out.Key("subagentType");
    out.String(type);
    out.EndObject();
  }
  out.EndArray();
}

// The requests as a tree: a request whose parent_tool_use_id names an Agent call of an
// earlier request of the session goes into that call's run; every other request is at the
// top, in order.
class RunTree {
 public:
  // Needs the rows in order, callers before the requests they started. If row 0 makes call A, row
  // 1 names A as its parent and row 2 names none, then rows 0 and 2 are at the top and row 1 is in
  // a run under row 0. A parent id that no earlier row has made leaves its request at the top, so
  // no request is lost.
  explicit RunTree(const std::vector<store::RequestFactsRow>& rows) : rows_(rows) {
    std::map<std::string, size_t> caller;
    for (size_t i = 0; i < rows.size(); ++i) {
      auto it = rows[i].parent_tool_use_id.empty() ? caller.end()
                                                   : caller.find(rows[i].parent_tool_use_id);
      if (it == caller.end()) {
        top_.push_back(i);
      } else {
        Run& run = RunOf(it->second, rows[i].parent_tool_use_id);
        // The run takes the first agent name that is not empty among its requests.
        if (run.agent.empty()) run.agent = rows[i].agent;
        run.requests.push_back(i);
      }
      // Done after the row's own lookup, so a request cannot become its own parent. A parent
      // therefore has a smaller index than its children, and the recursion in WriteNode ends. If a
      // call id is repeated, the first caller keeps it.
      for (const auto& [tool_use_id, type] : rows[i].agent_calls) caller.emplace(tool_use_id, i);
    }
  }

  void Write(json::Writer& out) const {
    out.BeginArray();
    for (size_t i : top_) WriteNode(out, i);
    out.EndArray();
  }

 private:
  struct Run {
    std::string tool_use_id;
    std::string agent;
    std::vector<size_t> requests;
  };

  // Finds or adds the run for a call. The reference holds only until another run is added for the
  // same caller, so use it at once.
  Run& RunOf(size_t caller, const std::string& tool_use_id) {
    std::vector<Run>& runs = runs_[caller];
    for (Run& r : runs) {
      if (r.tool_use_id == tool_use_id) return r;
    }
    runs.push_back({tool_use_id, "", {}});
    return runs.back();
  }

  // Calls itself for the requests of each run, so the nesting follows calls made by agents within
  // agents. A request without runs gets an empty array.
  void WriteNode(json::Writer& out, size_t i) const {
    out.BeginObject();
    WriteRequestMembers(out, rows_[i]);
    out.Key("runs");
    out.BeginArray();
    if (auto it = runs_.find(i); it != runs_.end()) {
      for (const Run& run : it->second) {
        out.BeginObject();
        out.Key("agent");
        out.String(run.agent);
        out.Key("toolUseId");
        out.String(run.tool_use_id);
        out.Key("requests");
        out.BeginArray();
        for (size_t child : run.requests) WriteNode(out, child);
        out.EndArray();
        out.EndObject();
      }
    }
    out.EndArray();
    out.EndObject();
  }

  // A reference and not a copy: the rows must outlive the tree and stay unchanged, as everything
  // else here is an index into them.
  const std::vector<store::RequestFactsRow>& rows_;
  std::vector<size_t> top_;
  std::map<size_t, std::vector<Run>> runs_;
};

}  // namespace

// Turns the text into a lower bound for stored times. An empty string means no bound, while
// nullopt means the text is not valid. The forms are tried in turn: days, duration, full time,
// plain date.
std::optional<std::string> ParseSince(std::string_view since) {
  if (since.empty()) return std::string();
  if (since.size() >= 2 && since.back() == 'd') {
    int64_t days = 0;
    for (char c : since.substr(0, since.size() - 1)) {
      // The size test comes before the multiplication, so the count can reach 1000009 at most and
      // the seconds computed from it cannot overflow.
      if (c < '0' || c > '9' || days > 100000) return std::nullopt;
      days = days * 10 + (c - '0');
    }
    // 7d goes back 604800 seconds from now.
    return base::FormatRFC3339(base::FromTimespec({base::Now().seconds - days * 86400, 0}));
  }
  if (auto d = base::ParseDuration(since)) {
    // The duration is in nanoseconds, so 24h becomes 86400 seconds. A part below one second is
    // dropped.
    return base::FormatRFC3339(base::FromTimespec({base::Now().seconds - *d / 1000000000, 0}));
  }
  // In the local zone, as the stored times are written.
  if (auto t = base::ParseRFC3339(since))
    return base::FormatRFC3339(base::FromTimespec({t->seconds, 0}));
  // The added time only lets the parser check the date; the length test holds the input to the
  // plain ten-character form.
  if (auto t = base::ParseRFC3339(std::string(since) + "T00:00:00Z"); t && since.size() == 10) {
    return std::string(since);  // a date compares as the prefix of the stored times
  }
  return std::nullopt;
}

void SessionHandlers::ListSessions(http::ResponseWriter& w, http::Request& r) {
  // A search text makes the store settle its full-text index too; a plain listing does not ask for
  // that.
  const store::DerivedReads reads = QueriesOr501(store_, w, !r.Query("q").empty());
  store::SessionQueries* queries = reads.queries;
  if (queries == nullptr) return;
  store::SessionFilter filter;
  // A missing, malformed or negative page becomes 1.
  filter.page = std::max<int64_t>(ParsePagingParam(r.Query("page")), 1);
  const int64_t limit = ParsePagingParam(r.Query("limit"));
  // A missing, malformed or negative limit gives 20 and a large one is cut to 500, which bounds
  // the size of a reply.
  filter.limit = limit <= 0 ? 20 : std::min<int64_t>(limit, 500);
  filter.q = r.Query("q");
  filter.user = UserParam(r);
  auto page = queries->ListSessions(filter);
  if (!page) {
    base::Logger::Standard().Log("❌ Error listing sessions: " + page.error().message());
    WriteErrorResponse(w, "Failed to list sessions", 500);
    return;
  }
  // The logs are read only when there is a row to join them to.
  const LogIndex logs = page->rows.empty() ? LogIndex() : IndexLogs(logs_);
  json::Writer out;
  out.BeginObject();
  out.Key("sessions");
  out.BeginArray();
  for (const store::SessionSummary& s : page->rows) WriteSession(out, s, logs);
  out.EndArray();
  out.Key("total");
  out.Int(page->total);
  WritePending(out, reads.pending);
  out.EndObject();
  WriteEncodedJSON(w, out);
}

void SessionHandlers::GetSession(http::ResponseWriter& w, http::Request& r) {
  const store::DerivedReads reads = QueriesOr501(store_, w);
  store::SessionQueries* queries = reads.queries;
  if (queries == nullptr) return;
  auto it = r.path_vars.find("id");
  const std::string id = it == r.path_vars.end() ? std::string() : it->second;
  auto rows = queries->SessionRequests(id);
  if (!rows) {
    base::Logger::Standard().Log("❌ Error reading session: " + rows.error().message());
    WriteErrorResponse(w, "Failed to get session", 500);
    return;
  }
  // A session exists only through its requests, so no rows means an unknown id.
  if (rows->empty()) {
    WriteErrorResponse(w, "Session not found", 404);
    return;
  }
  // Changes the rows in place, so it must run before they are written to the list and the tree.
  for (store::RequestFactsRow& row : *rows) MarkCostEstimate(row, store_.Prices());
  std::string first_prompt;
  for (const store::RequestFactsRow& row : *rows) {
    // Only the main agent's prompt can give the title, since a subagent's prompt was not the one
    // that opened the session. If no row fits, the prompt stays empty.
    if (row.agent == "main" && !row.preview.empty()) {
      first_prompt = row.preview;
      break;
    }
  }
  const LogIndex logs = IndexLogs(logs_);
  json::Writer out;
  out.BeginObject();
  out.Key("id");
  out.String(id);
  WriteLogMembers(out, logs, id, first_prompt);
  out.Key("requests");
  out.BeginArray();
  for (const store::RequestFactsRow& row : *rows) {
    out.BeginObject();
    WriteRequestMembers(out, row);
    out.EndObject();
  }
  out.EndArray();
  out.Key("tree");
  // The temporary tree refers to `rows`, which lives until the end of the handler.
  RunTree(*rows).Write(out);
  WritePending(out, reads.pending);
  out.EndObject();
  WriteEncodedJSON(w, out);
}

void SessionHandlers::GetStats(http::ResponseWriter& w, http::Request& r) {
  const store::DerivedReads reads = QueriesOr501(store_, w);
  store::SessionQueries* queries = reads.queries;
  if (queries == nullptr) return;
  // Checked before the query, so bad input gets a 400 and costs no computation.
  auto since = ParseSince(r.Query("since"));
  if (!since) {
    WriteErrorResponse(w, "Invalid since: use a duration (24h, 7d), a date or an RFC 3339 time",
                       400);
    return;
  }
  auto stats = queries->GetStats(*since, UserParam(r));
  if (!stats) {
    base::Logger::Standard().Log("❌ Error computing stats: " + stats.error().message());
    WriteErrorResponse(w, "Failed to compute stats", 500);
    return;
  }
  // The groups of one model say whether their cost is an estimate.
  const config::PriceTable* prices = store_.Prices();
  // Only these two lists are marked, through pointers so that the groups themselves change. A
  // group without a cost, or a store without prices, is not marked as an estimate.
  for (auto* groups : {&stats->by_model, &stats->by_day_model}) {
    for (store::StatsGroup& g : *groups) {
      g.cost_estimated = prices != nullptr && g.cost_usd > 0 && prices->IsEstimate(g.key);
    }
  }
  json::Writer out;
  out.BeginObject();
  out.Key("since");
  // The bound in use is sent back, not the text received: 7d comes back as a time, and no bound as
  // an empty string.
  out.String(*since);
  out.Key("total");
  WriteStatsGroup(out, stats->total);
  auto list = [&out](std::string_view key, const std::vector<store::StatsGroup>& groups) {
    out.Key(key);
    out.BeginArray();
    for (const store::StatsGroup& g : groups) WriteStatsGroup(out, g);
    out.EndArray();
  };
  list("byModel", stats->by_model);
  list("byAgent", stats->by_agent);
  list("byDay", stats->by_day);
  list("byUser", stats->by_user);
  list("byDayModel", stats->by_day_model);
  list("byDayAgent", stats->by_day_agent);
  out.Key("pricesAsOf");
  // Null when there is no price table or it carries no date.
  if (prices != nullptr && !prices->as_of.empty()) {
    out.String(prices->as_of);
  } else {
    out.Null();
  }
  WritePending(out, reads.pending);
  out.EndObject();
  WriteEncodedJSON(w, out);
}

}  // namespace tapwise::handler
