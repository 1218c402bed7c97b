#include "handler/history_handlers.h"

#include <map>
#include <optional>
#include <string>

#include "base/logger.h"
#include "handler/facts_json.h"
#include "handler/history_filter.h"
#include "handler/pieced_output.h"
#include "handler/responses.h"
#include "json/writer.h"
#include "model/request_log.h"
#include "store/session_queries.h"

namespace tapwise::handler {

namespace {

// The path variable "id"; empty when the route has none.
std::string PathID(const http::Request& r) {
  auto it = r.path_vars.find("id");
  return it == r.path_vars.end() ? std::string() : it->second;
}

struct Paging {
  std::string model;
  std::string user;
  int64_t page;
  int64_t limit;
};

// Malformed numbers count as 0; then limit <= 0 is 10 and page <= 0 is 1. No upper bound.
Paging ReadPaging(const http::Request& r) {
  Paging p;
  p.page = ParsePagingParam(r.Query("page"));
  p.limit = ParsePagingParam(r.Query("limit"));
  if (p.limit <= 0) p.limit = 10;
  if (p.page <= 0) p.page = 1;
  p.model = r.Query("model");
  if (p.model.empty()) p.model = "all";
  p.user = r.Query("user");
  if (p.user.empty()) p.user = "all";
  return p;
}

void OptionalInt(json::Writer& w, std::string_view key, const std::optional<int64_t>& v) {
  w.Key(key);
  if (v) {
    w.Int(*v);
  } else {
    w.Null();
  }
}

void WriteSummary(json::Writer& w, const store::RequestSummary& s,
                  const store::RequestFactsRow* facts = nullptr) {
  w.BeginObject();
  w.Key("id");
  w.String(s.id);
  w.Key("timestamp");
  w.String(s.timestamp);
  w.Key("model");
  w.String(s.model);
  w.Key("originalModel");
  w.String(s.originalModel);
  w.Key("routedModel");
  w.String(s.routedModel);
  w.Key("userAgent");
  w.String(s.userAgent);
  OptionalInt(w, "statusCode", s.statusCode);
  OptionalInt(w, "responseTime", s.responseTime);
  w.Key("isStreaming");
  w.Bool(s.isStreaming);
  OptionalInt(w, "inputTokens", s.inputTokens);
  OptionalInt(w, "outputTokens", s.outputTokens);
  w.Key("preview");
  w.String(s.preview);
  w.Key("user");
  w.String(s.user);
  if (!s.snippet.empty()) {
    w.Key("snippet");
    w.String(s.snippet);
  }
  // The facts hold the failure's reason too.
  if (facts != nullptr) {
    WriteFactsMembers(w, *facts);
  } else {
    w.Key("failureReason");
    if (s.failureReason.empty()) {
      w.Null();
    } else {
      w.String(s.failureReason);
    }
  }
  w.EndObject();
}

using FactsByID = std::map<std::string, store::RequestFactsRow>;

const FactsByID kNoFacts;

void WriteRow(json::Writer& w, const model::RequestLog& r, const FactsByID& = kNoFacts) {
  model::Write(w, r);
}
void WriteRow(json::Writer& w, const store::RequestSummary& s, const FactsByID& facts = kNoFacts) {
  auto it = facts.find(s.id);
  WriteSummary(w, s, it == facts.end() ? nullptr : &it->second);
}

// The summary entry of a request from its facts alone, as the listing gives it.
store::RequestSummary SummaryOf(const store::RequestFactsRow& f) {
  store::RequestSummary s;
  s.id = f.id;
  s.timestamp = f.timestamp;
  s.model = f.original_model;
  s.originalModel = f.original_model;
  s.routedModel = f.model;
  s.userAgent = f.user_agent;
  s.statusCode = f.status_code;
  s.responseTime = f.total_ms;
  s.isStreaming = f.is_streaming.value_or(false);
  s.inputTokens = f.input_tokens;
  s.outputTokens = f.output_tokens;
  s.preview = f.preview;
  s.user = f.user;
  s.failureReason = f.failure_reason;
  return s;
}

// {"requests":[...],"total":N} of a page read whole, each summary with its facts.
template <class T>
void SendPage(http::ResponseWriter& w, const store::Page<T>& page, const FactsByID& facts = {},
              int64_t pending = 0) {
  json::Writer out;
  out.BeginObject();
  out.Key("requests");
  out.BeginArray();
  for (const T& row : page.rows) WriteRow(out, row, facts);
  out.EndArray();
  out.Key("total");
  out.Int(page.total);
  WritePending(out, pending);
  out.EndObject();
  WriteEncodedJSON(w, out);
}

// Writes {"requests":[...],"total":N} (an empty page is []) as the store reads the rows,
// in pieces of about kPiece bytes, so memory does not grow with the page.
template <class T>
class StreamedPage {
 public:
  explicit StreamedPage(http::ResponseWriter& w)
      : out_(
            w, [](http::Headers& h) { h.Set("Content-Type", "application/json"); },
            "{\"requests\":[") {}

  void Row(const T& row) {
    json::Writer out;
    WriteRow(out, row);
    if (!out.status()) {
      base::Logger::Standard().Log("❌ Error encoding JSON response: " +
                                   out.status().error().message());
      return;
    }
    if (!first_) out_.Append(",");
    first_ = false;
    out_.Append(out.str());
  }

  void Finish(int64_t total) { out_.Finish("],\"total\":" + std::to_string(total) + "}\n"); }

  bool started() const { return out_.started(); }

 private:
  PiecedOutput out_;
  bool first_ = true;
};

void FailListing(http::ResponseWriter& w, const base::Error& error) {
  base::Logger::Standard().Log("Error getting requests: " + error.message());
  WritePlainError(w, "Failed to get requests", 500);
}

}  // namespace

namespace {

// The facts of a page's summaries; none when the store keeps none or they cannot be read.
// `pending` tells how far the facts are behind the records.
FactsByID FactsOfPage(store::StorageService& store, const std::vector<store::RequestSummary>& rows,
                      int64_t& pending) {
  const store::DerivedReads reads = store.SettledSessions();
  pending = reads.pending;
  if (reads.queries == nullptr || rows.empty()) return {};
  std::vector<std::string> ids;
  for (const auto& s : rows) ids.push_back(s.id);
  auto facts = reads.queries->FactsOf(ids);
  if (!facts) return FactsByID();
  for (auto& [id, f] : *facts) MarkCostEstimate(f, store.Prices());
  return std::move(*facts);
}

// The listing by session, agent, status, message id, text or period: the matching ids from
// the request facts, then each record.
void GetFilteredRequests(const store::DerivedReads& reads, store::StorageService& store,
                         const Paging& p, http::ResponseWriter& w, http::Request& r) {
  store::SessionQueries& queries = *reads.queries;
  auto read = ReadRequestFilter(r);
  if (!read) {
    WriteErrorResponse(w, read.error().message(), 400);
    return;
  }
  store::RequestFilter filter = std::move(*read);
  filter.page = p.page;
  filter.limit = p.limit;
  auto ids = queries.FindRequests(filter);
  if (!ids) return FailListing(w, ids.error());
  if (r.Query("summary") != "true") {
    std::vector<model::RequestLog> records;
    for (const std::string& id : ids->rows) {
      auto record = store.GetRequestByID(id);
      if (!record) return FailListing(w, record.error());
      if (*record) records.push_back(std::move(**record));
    }
    return SendPage(w, store::Page<model::RequestLog>{std::move(records), ids->total}, {},
                    reads.pending);
  }
  // Summaries come from the facts alone: no request body is read.
  auto facts = queries.FactsOf(ids->rows);
  if (!facts) return FailListing(w, facts.error());
  for (auto& [id, f] : *facts) MarkCostEstimate(f, store.Prices());
  // A search's snippets are an aid to reading: the listing goes out without them when
  // they cannot be read.
  std::map<std::string, std::string> snippets;
  if (!filter.q.empty()) {
    auto found = queries.SearchSnippets(filter.q, ids->rows);
    if (found) {
      snippets = std::move(*found);
    } else {
      base::Logger::Standard().Log("Error reading search snippets: " + found.error().message());
    }
  }
  store::Page<store::RequestSummary> page;
  page.total = ids->total;
  for (const std::string& id : ids->rows) {
    auto f = facts->find(id);
    if (f == facts->end()) continue;
    page.rows.push_back(SummaryOf(f->second));
    if (auto s = snippets.find(id); s != snippets.end()) page.rows.back().snippet = s->second;
  }
  SendPage(w, page, *facts, reads.pending);
}

template <class T, class Stream>
void StreamPage(http::ResponseWriter& w, Stream stream) {
  StreamedPage<T> page(w);
  auto total = stream([&page](const T& row) { page.Row(row); });
  if (total) return page.Finish(*total);
  // Before the first row the answer is still a clean 500; after it, the page stays cut.
  if (!page.started()) return FailListing(w, total.error());
  base::Logger::Standard().Log("Error getting requests: " + total.error().message());
}

}  // namespace

HistoryHandlers::HistoryHandlers(store::StorageService& store,
                                 std::shared_ptr<const config::PriceTable> prices,
                                 ReplaySender send_replay, std::string replay_api_key)
    : store_(store),
      prices_(std::move(prices)),
      send_replay_(std::move(send_replay)),
      replay_api_key_(std::move(replay_api_key)) {}

void HistoryHandlers::GetRequests(http::ResponseWriter& w, http::Request& r) {
  store::StorageService& store = store_;
  const Paging p = ReadPaging(r);
  // With the facts, the model filter also matches the routed model (the facts' listing);
  // the plain listings match the requested model only, as they always did.
  const bool routed_model = r.Query("facts") == "true" && !p.model.empty() && p.model != "all";
  if (NeedsFacts(r) || routed_model) {
    // A search also waits for the full-text index.
    const store::DerivedReads reads =
        r.Query("q").empty() ? store.SettledSessions() : store.SettledSearch();
    if (reads.queries != nullptr) return GetFilteredRequests(reads, store, p, w, r);
  }
  if (r.Query("summary") == "true") {
    if (r.Query("facts") == "true") {
      // The facts only on request: the plain summary answer keeps its members.
      auto page = store.ListRequestSummaries({p.model, p.user}, p.page, p.limit);
      if (!page) return FailListing(w, page.error());
      int64_t pending = 0;
      FactsByID facts = FactsOfPage(store, page->rows, pending);
      return SendPage(w, *page, facts, pending);
    }
    return StreamPage<store::RequestSummary>(w, [&](const auto& sink) {
      return store.StreamRequestSummaries({p.model, p.user}, p.page, p.limit, sink);
    });
  }
  StreamPage<model::RequestLog>(w, [&](const auto& sink) {
    return store.StreamRequests({p.model, p.user}, p.page, p.limit, sink);
  });
}

void HistoryHandlers::DeleteRequests(http::ResponseWriter& w, http::Request& r) {
  // A destructive call never passes over a parameter it does not know.
  for (const auto& [key, value] : http::ParseQuery(r.raw_query)) {
    if (key != "before" && key != "session") {
      WriteErrorResponse(w, "unknown parameter: " + key, 400);
      return;
    }
  }
  store::DeleteScope scope;
  scope.session = r.Query("session");
  if (!r.Query("before").empty()) {
    auto before = NormalizeTime(r.Query("before"));
    if (!before) {
      WriteErrorResponse(w, "before must be an RFC 3339 time", 400);
      return;
    }
    scope.before = *before;
  }
  const bool partial = !r.raw_query.empty();
  if (partial && scope.empty()) {
    WriteErrorResponse(w, "before or session must not be empty", 400);
    return;
  }
  auto deleted = partial ? store_.DeleteRequests(scope) : store_.ClearRequests();
  if (!deleted) {
    base::Logger::Standard().Log("Error clearing requests: " + deleted.error().message());
    WriteErrorResponse(w, "Error clearing request history", 500);
    return;
  }
  // A generic object: keys in sorted order.
  json::Writer out;
  out.BeginObject();
  out.Key("deleted");
  out.Int(*deleted);
  out.Key("message");
  out.String(partial ? "Deleted " + std::to_string(*deleted) + " requests"
                     : std::string("Request history cleared"));
  out.EndObject();
  WriteEncodedJSON(w, out);
}

std::optional<HistoryHandlers::Recorded> HistoryHandlers::ReadRecorded(http::ResponseWriter& w,
                                                                       const http::Request& r) {
  const std::string id = PathID(r);
  auto record = store_.GetRequestByID(id);
  auto body = store_.GetRequestBody(id);
  if (!record || !body) {
    base::Logger::Standard().Log("Error getting request: " +
                                 (!record ? record.error() : body.error()).message());
    WriteErrorResponse(w, "Failed to get request", 500);
    return std::nullopt;
  }
  if (!*record || !*body) {
    WriteErrorResponse(w, "Request not found", 404);
    return std::nullopt;
  }
  return Recorded{std::move(**record), std::move((*body)->bytes)};
}

void HistoryHandlers::GetRequestByID(http::ResponseWriter& w, http::Request& r) {
  auto record = store_.GetRequestByID(PathID(r));
  if (!record) {
    base::Logger::Standard().Log("Error getting request: " + record.error().message());
    WriteErrorResponse(w, "Failed to get request", 500);
    return;
  }
  if (!record->has_value()) {
    WriteErrorResponse(w, "Request not found", 404);
    return;
  }
  json::Writer out;
  model::Write(out, **record);
  WriteEncodedJSON(w, out);
}

void HistoryHandlers::GetRequestBody(http::ResponseWriter& w, http::Request& r) {
  auto body = store_.GetRequestBody(PathID(r));
  if (!body) {
    base::Logger::Standard().Log("Error getting request body: " + body.error().message());
    WriteErrorResponse(w, "Failed to get request", 500);
    return;
  }
  if (!body->has_value()) {
    WriteErrorResponse(w, "Request not found", 404);
    return;
  }
  const store::RawBody& raw = **body;
  w.Header().Set("Content-Type",
                 raw.content_type.empty() ? "application/octet-stream" : raw.content_type);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Security-Policy", "sandbox; default-src 'none'");
  w.Header().Set("Content-Length", std::to_string(raw.bytes.size()));
  (void)w.Write(raw.bytes);
}

}  // namespace tapwise::handler
