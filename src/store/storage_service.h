// The request store: every proxied request and its response, and the data derived from them
// (facts, sessions, search). SQLite by default, PostgreSQL in team mode.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "model/request_log.h"

namespace tapwise::store {

class SessionQueries;

// How long a read waits for the writes queued before it and their derived data (so that a
// listing shows what was just recorded), unless the writer is retrying a failed commit.
inline constexpr auto kReadSettleWait = std::chrono::milliseconds(250);

// The queries of derived data (sessions, stats, search, facts), and how far that data is
// behind the records: the records written before the read whose derived data was still
// unwritten when the read stopped waiting for it (0 when it is caught up).
struct DerivedReads {
  SessionQueries* queries = nullptr;
  int64_t pending = 0;
};

// One entry of the compact history listing the browser page pages through.
struct RequestSummary {
  std::string id;
  std::string timestamp;
  std::string model;
  std::string originalModel;
  std::string routedModel;
  std::string userAgent;
  std::optional<int64_t> statusCode;    // absent until a response was stored
  std::optional<int64_t> responseTime;  // milliseconds
  bool isStreaming = false;
  std::optional<int64_t> inputTokens;
  std::optional<int64_t> outputTokens;
  std::string preview;  // the last user text of the conversation, cut to a line
  std::string user;     // who sent it ("" for records older than the user column)
  // Why it ended without its whole answer (its response's failure reason); "" when it did not.
  std::string failureReason;
  // In a full-text search's listing: the passage around the words found, each word between
  // kMarkStart and kMarkEnd (session_queries.h); "" elsewhere.
  std::string snippet;
};

// Which records a listing keeps. Each part is "all" or "" for no condition. model: the
// requested model contains it in any ASCII letter case (% and _ act as wildcards); user:
// the record's user is exactly it.
struct HistoryFilter {
  HistoryFilter() = default;
  // A model filter alone, as most callers give it.
  HistoryFilter(std::string model_filter) : model(std::move(model_filter)) {}
  HistoryFilter(const char* model_filter) : model(model_filter) {}
  HistoryFilter(std::string model_filter, std::string user_filter)
      : model(std::move(model_filter)), user(std::move(user_filter)) {}

  std::string model;
  std::string user;
};

// The state of the recorder's queue, for /health.
struct RecordingStats {
  int64_t queued = 0;      // records waiting to be written
  int64_t dropped = 0;     // records given up since start (queue full, unwritable)
  std::string last_error;  // the last recording error; empty when there was none
  // A batch is waiting for the database to accept it again (a server that is away, a lock
  // held elsewhere); false again once it is committed.
  bool retrying = false;
};

// A stored record as the exports read it, in the order of the store's key.
struct KeyedRecord {
  int64_t key = 0;  // grows with every record this store writes; never reused
  model::RequestLog record;
  // The request whose answer made the Agent call that started this subagent request; empty
  // when it is none or unknown.
  std::string parent_id;
};

// Which records a partial delete takes: those older than `before` (an RFC 3339 time in the
// form the records write theirs, "2026-01-02T03:04:05Z"), those of `session`, or those of both when
// both are given. Neither set takes nothing.
struct DeleteScope {
  std::string before;
  std::string session;
  bool empty() const { return before.empty() && session.empty(); }
};

// A request's body as it was sent (the bytes the store keeps for it: a body that needed
// UTF-8 replacements was kept replaced), and the Content-Type it came with.
struct RawBody {
  std::string bytes;
  std::string content_type;
};

template <class T>
struct Page {
  std::vector<T> rows;
  int64_t total = 0;  // rows matching the filter, before paging
};

// Thread-safe: shared by all requests at once.
//
// Writes are queued for a writer of the store's own and committed in batches; they never
// wait for the database. SaveRequest and UpdateRequestWithGrading return once queued;
// UpdateRequestWithResponse waits for the commit at most a short bound (so an answer a
// client has received is normally on file), then returns either way. Their errors are those
// of encoding a record; write failures are logged, counted and shown by Recording().
class StorageService {
 public:
  virtual ~StorageService() = default;

  // Deletes the history this store owns: the whole SQLite file's, or on a shared server the
  // records of the configured user only. The number of records deleted.
  virtual base::Result<int64_t> ClearRequests() = 0;
  // Deletes the records of `scope` that this store owns (on a shared server the configured
  // user's only), the oldest first in small batches, so that recording goes on between
  // them; their derived data (facts, search entries, sums) goes with them, and the space
  // they took is given back so that their texts are left in no file. The number deleted.
  virtual base::Result<int64_t> DeleteRequests(const DeleteScope& scope) = 0;
  virtual base::Status EnsureDirectoryExists() = 0;
  // Every matching record, newest first. "all" or "" means no filter; otherwise the
  // requested model must contain the filter in any letter case (% and _ act as wildcards).
  virtual base::Result<std::vector<model::RequestLog>> GetAllRequests(
      const std::string& modelFilter) = 0;
  virtual const config::StorageConfig& GetConfig() const = 0;
  // The newest record whose id ends with shortID, and its full id.
  virtual base::Result<std::pair<model::RequestLog, std::string>> GetRequestByShortID(
      const std::string& shortID) = 0;
  virtual base::Result<Page<model::RequestLog>> GetRequests(int64_t page, int64_t limit) = 0;
  // Stores a new record; an empty User or Instance is filled in from the configuration.
  virtual base::Result<std::string> SaveRequest(const model::RequestLog& request) = 0;
  virtual base::Status UpdateRequestWithGrading(const std::string& requestID,
                                                const model::PromptGrade& grade) = 0;
  virtual base::Status UpdateRequestWithResponse(const model::RequestLog& request) = 0;

  // One page of the filtered history computed in SQL (LIMIT/OFFSET, COUNT(*)), same filter
  // rules and order as GetAllRequests. page and limit are already defaulted (>= 1).
  virtual base::Result<Page<model::RequestLog>> ListRequests(const HistoryFilter& filter,
                                                             int64_t page, int64_t limit) = 0;
  virtual base::Result<Page<RequestSummary>> ListRequestSummaries(const HistoryFilter& filter,
                                                                  int64_t page, int64_t limit) = 0;
  // The record with exactly this id; nullopt when there is none.
  virtual base::Result<std::optional<model::RequestLog>> GetRequestByID(const std::string& id) = 0;
  // The body of the record with exactly this id, byte for byte; nullopt when there is none.
  virtual base::Result<std::optional<RawBody>> GetRequestBody(const std::string& id) = 0;

  // The queries by session, agent, text and period, when this store keeps request facts;
  // nullptr otherwise. Owned by the store. Both wait a short bound for the derived data of
  // the records written before the call; SettledSessions says how far behind it still is.
  virtual SessionQueries* Sessions() { return SettledSessions().queries; }
  virtual DerivedReads SettledSessions() { return {}; }
  // The same for a read that also searches the full-text index, where a store writes it
  // apart from the other derived data (it then waits for both, within the same bound).
  virtual DerivedReads SettledSearch() { return SettledSessions(); }

  // The prices the store costs requests with; nullptr when it keeps no costs.
  virtual const config::PriceTable* Prices() const { return nullptr; }

  // ListRequests and ListRequestSummaries handing each row to `row` as it is read, so that
  // memory does not grow with `limit`; the filtered total is known (and returned) before the
  // first row is handed over. `row` runs while the store reads: it should write and return.
  // The defaults collect the page first (for stores where that is no concern).
  template <class T>
  using RowSink = std::function<void(const T&)>;
  virtual base::Result<int64_t> StreamRequests(const HistoryFilter& filter, int64_t page,
                                               int64_t limit,
                                               const RowSink<model::RequestLog>& row) {
    return HandOver(ListRequests(filter, page, limit), row);
  }
  virtual base::Result<int64_t> StreamRequestSummaries(const HistoryFilter& filter, int64_t page,
                                                       int64_t limit,
                                                       const RowSink<RequestSummary>& row) {
    return HandOver(ListRequestSummaries(filter, page, limit), row);
  }

  // The exports' reading side. Records of this Tapwise (its configured instance) with a key
  // above `after`, lowest key first, at most `limit`; and how many there are in all. A key is
  // never given twice, not even after the history is cleared, so a mark stays true.
  virtual base::Result<std::vector<KeyedRecord>> RecordsAfter(int64_t after, int64_t limit) {
    return base::Fail("this store keeps no record keys");
  }
  virtual base::Result<int64_t> CountRecordsAfter(int64_t after) {
    return base::Fail("this store keeps no record keys");
  }
  // The key up to which the export `name` has sent every record; 0 when it has sent none.
  virtual base::Result<int64_t> ExportMark(const std::string& name) {
    return base::Fail("this store keeps no export marks");
  }
  // Moves the mark of `name` from `from` to `to`. False, and nothing changed, when the mark
  // no longer stands at `from` (another export of the same name moved it meanwhile): the
  // caller reads it anew.
  virtual base::Result<bool> MoveExportMark(const std::string& name, int64_t from, int64_t to) {
    return base::Fail("this store keeps no export marks");
  }

  // The recorder's queue; all zero for a store that writes at once.
  virtual RecordingStats Recording() const { return {}; }
  // Waits until every write queued so far is committed (or given up); false when the
  // deadline came first. A store that writes at once has nothing to wait for.
  virtual bool Flush(std::chrono::steady_clock::time_point) { return true; }

 private:
  template <class T>
  static base::Result<int64_t> HandOver(base::Result<Page<T>> page, const RowSink<T>& row) {
    if (!page) return std::unexpected(page.error());
    for (const T& r : page->rows) row(r);
    return page->total;
  }
};

}  // namespace tapwise::store
