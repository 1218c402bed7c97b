// The reading operations of the request store.
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "store/body_sql.h"
#include "store/sqlite/sqlite_pool.h"
#include "store/sqlite/sqlite_record_rows.h"
#include "store/sqlite/sqlite_request_sql.h"
#include "store/sqlite/sqlite_storage_service.h"
#include "store/sqlite/sqlite_summary.h"

namespace tapwise::store {

namespace {

using sqlite::Connection;
using sqlite::ConnectionPool;
using sqlite::Statement;

// The LIKE pattern of a model filter; nullopt when the filter selects everything ("" or
// exactly "all"). Letter case is folded for ASCII, as SQLite's LOWER does.
std::optional<std::string> ModelPattern(const std::string& filter) {
  // Only the exact lower-case "all" is special. A filter of "ALL" is folded like any other text
  // and becomes %all%.
  if (filter.empty() || filter == "all") return std::nullopt;
  std::string pattern = "%";
  for (char c : filter) pattern += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  pattern += '%';
  return pattern;
}

// A listing's WHERE clause and the texts bound to its placeholders, in order.
struct Condition {
  // Each placeholder in where has its text at the same position in texts, so the two must grow
  // together.
  std::string where;
  std::vector<std::string> texts;
};

// model_sql is the model test (kModelCondition's LOWER form or the plain one).
Condition ConditionFor(const HistoryFilter& filter, std::string_view model_sql) {
  Condition c;
  // The model test is always the first part, so model_sql has to bring its own WHERE; the user
  // test then joins with AND, or starts the clause when there is no model test.
  if (auto pattern = ModelPattern(filter.model)) {
    c.where += model_sql;
    c.texts.push_back(std::move(*pattern));
  }
  // An empty user and "all" both mean that no user test is added.
  if (!filter.user.empty() && filter.user != "all") {
    c.where += c.where.empty() ? " WHERE " : " AND ";
    c.where += sqlite::kUserCondition;
    c.texts.push_back(filter.user);
  }
  return c;
}

// Binds the condition's texts from placeholder 1 on; the next free placeholder.
base::Result<int> BindCondition(Statement& stmt, const Condition& c) {
  // With a model and a user the texts take placeholders 1 and 2 and the result is 3, which is
  // where PageRowIDs puts the limit, with the offset at 4.
  int index = 1;
  for (const std::string& text : c.texts) {
    if (auto st = stmt.BindText(index++, text); !st) return std::unexpected(st.error());
  }
  return index;
}

// (page - 1) * limit for page, limit >= 1, or nullopt when that lies beyond int64 (and so
// beyond any table).
std::optional<int64_t> PageOffset(int64_t page, int64_t limit) {
  // The product is taken in 128 bits, as int64 would overflow before the test could see it. Page 3
  // with limit 10 gives 20.
  __int128 offset = static_cast<__int128>(page - 1) * limit;
  if (offset > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<int64_t>(offset);
}

// A read transaction, so that a page and its total come from the same snapshot. Rolled back
// when not committed.
class ReadTransaction {
 public:
  // The connection is only referenced, so it must outlive this object. In VisitPage the reader is
  // declared first and is therefore released after the rollback has run.
  explicit ReadTransaction(Connection& conn) : conn_(conn) {}
  ~ReadTransaction() {
    // A destructor has no way to report an error, so the result is dropped on purpose. This path
    // covers the early returns of VisitPage.
    if (open_) (void)Run(sqlite::kRollback);
  }
  base::Status Begin() {
    auto st = Run(sqlite::kBegin);
    // A BEGIN that failed opened nothing, so the destructor then has nothing to roll back.
    open_ = st.has_value();
    return st;
  }
  base::Status Commit() {
    open_ = false;
    return Run(sqlite::kCommit);
  }

 private:
  base::Status Run(const std::string& sql) {
    auto stmt = conn_.Prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    return stmt->Run();
  }

  Connection& conn_;
  bool open_ = false;
};

// The rows the condition keeps.
base::Result<int64_t> CountRows(Connection& conn, const Condition& condition) {
  // An empty condition adds no WHERE clause and so counts the whole history.
  auto stmt = conn.Prepare(sqlite::kCountAll + condition.where);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = BindCondition(*stmt, condition); !bound) return std::unexpected(bound.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->Int64(0) : 0;
}

base::Result<std::vector<int64_t>> PageRowIDs(Connection& conn, const Condition& condition,
                                              int64_t limit, int64_t offset) {
  // SQL wants the parts in this order: condition, ordering, then limit and offset. The
  // placeholders are numbered in the same order, which the binding below relies on.
  auto stmt = conn.Prepare(sqlite::kPageRowIDs + condition.where + sqlite::kNewestFirst +
                           sqlite::kLimitOffset);
  if (!stmt) return std::unexpected(stmt.error());
  auto bound = BindCondition(*stmt, condition);
  if (!bound) return std::unexpected(bound.error());
  int index = *bound;
  if (auto st = stmt->BindInt64(index++, limit); !st) return std::unexpected(st.error());
  if (auto st = stmt->BindInt64(index++, offset); !st) return std::unexpected(st.error());
  std::vector<int64_t> ids;
  while (true) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return ids;
    // Only ids are gathered here, in page order. VisitPage then fetches the records one by one, so
    // no more than one of them has to be held at a time.
    ids.push_back(stmt->Int64(0));
  }
}

// One page of the filtered history, each row decoded and handed to `sink` as it is read,
// and the filtered total (counted first, from the same snapshot), both computed by SQLite.
// Rows that do not decode are left out of the page (the total still counts them).
template <class T, class Decode>
base::Result<int64_t> VisitPage(ConnectionPool& pool, const HistoryFilter& filter, int64_t page,
                                int64_t limit, Decode decode,
                                const StorageService::RowSink<T>& sink) {
  // A limit or page of zero or less falls back to 10 rows and the first page. This also meets the
  // precondition of PageOffset, that both are at least 1.
  if (limit <= 0) limit = 10;
  if (page <= 0) page = 1;
  auto reader = pool.Reader();
  if (!reader) return base::Fail(reader.error(), "failed to query requests");
  Connection& conn = **reader;
  // The count and the page share this one condition, so they can't filter differently.
  const Condition condition = ConditionFor(filter, sqlite::kPageModelCondition);
  ReadTransaction tx(conn);
  if (auto st = tx.Begin(); !st) return base::Fail(st.error(), "failed to query requests");

  auto total = CountRows(conn, condition);
  if (!total) return base::Fail(total.error(), "failed to get total count");

  std::optional<int64_t> offset = PageOffset(page, limit);
  // A page past the end is no error: the total is returned and the sink is never called. With 25
  // rows and limit 10, page 3 has offset 20 and reads 5 rows, while page 4 has offset 30 and stops
  // here. An empty history stops here as well, since 0 >= 0.
  if (!offset || *offset >= *total) return *total;
  auto ids = PageRowIDs(conn, condition, limit, *offset);
  if (!ids) return base::Fail(ids.error(), "failed to query requests");

  // One statement serves all rows of the page; it is prepared once and bound again for each id.
  auto stmt = conn.Prepare(sqlite::kRecordByRowID);
  if (!stmt) return base::Fail(stmt.error(), "failed to query requests");
  for (int64_t id : *ids) {
    if (auto st = stmt->BindInt64(1, id); !st)
      return base::Fail(st.error(), "failed to query requests");
    auto row = stmt->Step();
    if (!row) return base::Fail(row.error(), "failed to query requests");
    if (*row) {
      // The decoded row lives only until the end of this block, so a sink that wants to keep it
      // must copy it. Rows are handed out as they are read, so an error later on can follow rows
      // the sink has already received.
      if (auto decoded = decode(*stmt)) sink(*decoded);
    }
    // SQLite does not accept a new binding on a stepped statement until it is reset.
    stmt->Reset();
  }
  if (auto st = tx.Commit(); !st) return base::Fail(st.error(), "failed to query requests");
  return *total;
}

// Collects what VisitPage streams. The sink refers to the local result, which is fine because
// VisitPage calls it only before it returns. When an error comes midway, the rows gathered so far
// are dropped with it.
template <class T, class Decode>
base::Result<Page<T>> ListPage(ConnectionPool& pool, const HistoryFilter& filter, int64_t page,
                               int64_t limit, Decode decode) {
  Page<T> result;
  auto total = VisitPage<T>(pool, filter, page, limit, decode,
                            [&](const T& row) { result.rows.push_back(row); });
  if (!total) return std::unexpected(total.error());
  result.total = *total;
  return result;
}

// Steps through a record query, keeping the rows that decode.
base::Result<std::vector<model::RequestLog>> CollectRecords(Statement& stmt) {
  std::vector<model::RequestLog> records;
  while (true) {
    // The caller binds the values first; this loop only steps and decodes. A row that fails to
    // decode is passed over, while a failed step ends the whole read with an error.
    auto row = stmt.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return records;
    if (auto record = sqlite::DecodeRecordRow(stmt)) records.push_back(std::move(*record));
  }
}

}  // namespace

base::Result<std::vector<model::RequestLog>> sqliteStorageService::GetAllRequests(
    const std::string& modelFilter) {
  // Every public read in this file calls SettleBeforeRead before it takes a reader; a new one
  // should keep that order.
  SettleBeforeRead();
  auto reader = db->Reader();
  if (!reader) return base::Fail(reader.error(), "failed to query requests");
  // The string converts to a HistoryFilter that names just the model. One statement does the whole
  // read, so it needs no ReadTransaction to see a single state of the table.
  const Condition condition = ConditionFor(modelFilter, sqlite::kModelCondition);
  auto stmt = (*reader)->Prepare(sqlite::kSelectRecord + condition.where + sqlite::kNewestFirst);
  if (!stmt) return base::Fail(stmt.error(), "failed to query requests");
  if (auto bound = BindCondition(*stmt, condition); !bound)
    return base::Fail(bound.error(), "failed to query requests");
  auto records = CollectRecords(*stmt);
  if (!records) return base::Fail(records.error(), "failed to query requests");
  return records;
}

base::Result<Page<model::RequestLog>> sqliteStorageService::GetRequests(int64_t page,
                                                                        int64_t limit) {
  SettleBeforeRead();
  auto reader = db->Reader();
  if (!reader) return base::Fail(reader.error(), "failed to get total count");
  // The default condition has no filter, so the total is that of the whole history.
  auto total = CountRows(**reader, Condition{});
  if (!total) return base::Fail(total.error(), "failed to get total count");

  // Unchecked like SQLite's own LIMIT and OFFSET (a negative limit is no limit, a negative
  // offset is zero); only the product is kept from overflowing.
  __int128 offset = static_cast<__int128>(limit) * (static_cast<__int128>(page) - 1);
  // The clamp is needed before the narrowing cast below. Even the most extreme limit and page give
  // a product of about 2^126, which 128 bits can hold. Page 3 with limit 10 gives 20; page 0 gives
  // -10.
  offset = std::clamp<__int128>(offset, std::numeric_limits<int64_t>::min(),
                                std::numeric_limits<int64_t>::max());
  auto stmt =
      (*reader)->Prepare(sqlite::kSelectRecord + sqlite::kNewestFirst + sqlite::kLimitOffset);
  if (!stmt) return base::Fail(stmt.error(), "failed to query requests");
  if (auto st = stmt->BindInt64(1, limit); !st)
    return base::Fail(st.error(), "failed to query requests");
  if (auto st = stmt->BindInt64(2, static_cast<int64_t>(offset)); !st) {
    return base::Fail(st.error(), "failed to query requests");
  }
  auto records = CollectRecords(*stmt);
  if (!records) return base::Fail(records.error(), "failed to query requests");
  return Page<model::RequestLog>{std::move(*records), *total};
}

base::Result<std::pair<model::RequestLog, std::string>> sqliteStorageService::GetRequestByShortID(
    const std::string& shortID) {
  SettleBeforeRead();
  auto reader = db->Reader();
  if (!reader) return base::Fail(reader.error(), "failed to query request");
  auto stmt = (*reader)->Prepare(sqlite::kRecordByShortID);
  if (!stmt) return base::Fail(stmt.error(), "failed to query request");
  // The % in front makes the short id match the end of a stored id, so "abc" finds one ending in
  // abc. If several match, the first row the query returns is taken.
  if (auto st = stmt->BindText(1, "%" + shortID); !st)
    return base::Fail(st.error(), "failed to query request");
  auto row = stmt->Step();
  if (!row) return base::Fail(row.error(), "failed to query request");
  // Here an unknown id is an error, while GetRequestByID reports it as an empty optional.
  if (!*row) return base::Fail("request with ID " + shortID + " not found");
  auto record = sqlite::DecodeRecordRow(*stmt);
  if (!record) return std::unexpected(record.error());
  // The id is copied out before the record is moved into the pair; after the move it could no
  // longer be relied on.
  std::string id = record->RequestID;
  return std::pair<model::RequestLog, std::string>(std::move(*record), std::move(id));
}

base::Result<std::optional<model::RequestLog>> sqliteStorageService::GetRequestByID(
    const std::string& id) {
  SettleBeforeRead();
  auto reader = db->Reader();
  if (!reader) return base::Fail(reader.error(), "failed to query request");
  auto stmt = (*reader)->Prepare(sqlite::kRecordByID);
  if (!stmt) return base::Fail(stmt.error(), "failed to query request");
  if (auto st = stmt->BindText(1, id); !st)
    return base::Fail(st.error(), "failed to query request");
  auto row = stmt->Step();
  if (!row) return base::Fail(row.error(), "failed to query request");
  // No such request is a normal outcome, told apart from a failed query by the empty optional
  // inside a successful result.
  if (!*row) return std::optional<model::RequestLog>();
  auto record = sqlite::DecodeRecordRow(*stmt);
  // A record that can't be decoded is reported here, unlike in the listings, which leave such rows
  // out.
  if (!record) return std::unexpected(record.error());
  return std::optional<model::RequestLog>(std::move(*record));
}

base::Result<std::optional<RawBody>> sqliteStorageService::GetRequestBody(const std::string& id) {
  SettleBeforeRead();
  auto reader = db->Reader();
  if (!reader) return base::Fail(reader.error(), "failed to query request");
  auto stmt = (*reader)->Prepare(kStoredBodyByID);
  if (!stmt) return base::Fail(stmt.error(), "failed to query request");
  if (auto st = stmt->BindText(1, id); !st)
    return base::Fail(st.error(), "failed to query request");
  auto row = stmt->Step();
  if (!row) return base::Fail(row.error(), "failed to query request");
  if (!*row) return std::optional<RawBody>();
  // The base pieces are read through the same connection that holds this row, while the statement
  // is still on it.
  sqlite3* handle = stmt->db();
  // Column 0 is the stored piece and columns 2 and 3 are its numbers. The text is copied into a
  // string of its own, so it doesn't depend on the statement's memory.
  StoredPiece stored{std::string(stmt->Text(0).value_or("")), std::nullopt, stmt->Int64(2),
                     stmt->Int64(3)};
  // A NULL in column 1 leaves base unset, which is how a piece without a base differs from one
  // with an empty base.
  if (auto base = stmt->Text(1)) stored.base = std::string(*base);
  auto body = RebuildBody(
      stored, [handle](std::string_view base) { return sqlite::ReadBodyChain(handle, base); });
  if (!body) return std::unexpected(body.error());
  // Column 4 is read from the same row after the rebuild, so the statement must not be stepped or
  // reset before this point.
  return std::optional<RawBody>(RawBody{std::move(*body), std::string(stmt->Text(4).value_or(""))});
}

base::Result<Page<model::RequestLog>> sqliteStorageService::ListRequests(
    const HistoryFilter& filter, int64_t page, int64_t limit) {
  SettleBeforeRead();
  // The decoder decides what a row becomes: DecodeRecordRow gives whole records here, and
  // SummarizeRecordRow gives summaries in ListRequestSummaries. Filtering, paging and the total
  // are the same for both.
  return ListPage<model::RequestLog>(*db, filter, page, limit, sqlite::DecodeRecordRow);
}

base::Result<int64_t> sqliteStorageService::StreamRequests(const HistoryFilter& filter,
                                                           int64_t page, int64_t limit,
                                                           const RowSink<model::RequestLog>& row) {
  SettleBeforeRead();
  // Rows go straight to the caller's sink in page order and only the filtered total is returned,
  // so the page is never held in memory as a whole.
  return VisitPage<model::RequestLog>(*db, filter, page, limit, sqlite::DecodeRecordRow, row);
}

base::Result<int64_t> sqliteStorageService::StreamRequestSummaries(
    const HistoryFilter& filter, int64_t page, int64_t limit, const RowSink<RequestSummary>& row) {
  SettleBeforeRead();
  // The sink runs while the read transaction and the reader connection are still held, so a slow
  // sink keeps both busy for longer.
  return VisitPage<RequestSummary>(*db, filter, page, limit, sqlite::SummarizeRecordRow, row);
}

base::Result<Page<RequestSummary>> sqliteStorageService::ListRequestSummaries(
    const HistoryFilter& filter, int64_t page, int64_t limit) {
  SettleBeforeRead();
  // Collects the page that StreamRequestSummaries would hand out row by row. The total can exceed
  // the number of rows even on a single page, since rows that fail to decode are still counted.
  return ListPage<RequestSummary>(*db, filter, page, limit, sqlite::SummarizeRecordRow);
}

}  // namespace tapwise::store
