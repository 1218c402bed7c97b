// The reading operations of the PostgreSQL store: the same filters, order, paging and
// totals as the SQLite store, computed by the server.
#include <algorithm>
#include <limits>
#include <utility>

#include "store/body_sql.h"
#include "store/postgres/postgres_columns.h"
#include "store/postgres/postgres_query_parts.h"
#include "store/postgres/postgres_sql.h"
#include "store/postgres/postgres_storage_service.h"
#include "store/postgres/postgres_summary_sql.h"
#include "store/read_snapshot.h"
#include "store/record_rows.h"
#include "store/record_summary.h"
#include "store/request_columns.h"

namespace tapwise::store {

namespace {

using postgres::Param;
using postgres::Rows;

// A listing's WHERE clause and its parameters; the texts live here while the query runs.
struct Condition {
  std::string where;
  std::vector<std::string> texts;

  std::vector<Param> Params() const {
    std::vector<Param> params;
    for (const std::string& t : texts) params.emplace_back(std::string_view(t));
    return params;
  }
};

Condition ConditionFor(const HistoryFilter& filter) {
  Condition c;
  auto add = [&c](const std::string& test, std::string value) {
    c.where += c.where.empty() ? " WHERE " : " AND ";
    c.where += test;
    c.texts.push_back(std::move(value));
  };
  if (!filter.model.empty() && filter.model != "all") {
    std::string pattern = "%";
    for (char ch : filter.model) pattern += (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch;
    add(postgres::FoldedLike("model", static_cast<int>(c.texts.size()) + 1), pattern + "%");
  }
  if (!filter.user.empty() && filter.user != "all") {
    add("user_name = $" + std::to_string(c.texts.size() + 1), filter.user);
  }
  return c;
}

std::string LimitOffset(size_t first_placeholder) {
  return " LIMIT $" + std::to_string(first_placeholder) + " OFFSET $" +
         std::to_string(first_placeholder + 1);
}

// The texts of a row, its body put back together from the rows it builds on.
base::Result<RecordTexts> RowTexts(const Rows& rows, int row, const ChainReader& read_chain) {
  auto texts = postgres::ReadColumns(rows, row, kRequestColumns);
  if (!texts) return texts;
  if (auto st = RebuildRecordBody(*texts, read_chain); !st) {
    return std::unexpected(st.error());
  }
  return texts;
}

base::Result<model::RequestLog> DecodeRow(const Rows& rows, int row,
                                          const ChainReader& read_chain) {
  auto texts = RowTexts(rows, row, read_chain);
  if (!texts) return base::Fail(texts.error(), "failed to query request");
  return DecodeRecordTexts(*texts);
}

base::Result<RequestSummary> SummarizeRow(const Rows& rows, int row,
                                          const ChainReader& read_chain) {
  auto texts = RowTexts(rows, row, read_chain);
  if (!texts) return base::Fail(texts.error(), "failed to query request");
  return SummarizeRecordTexts(*texts);
}

// The rows that decode, in order; the others are left out as the SQLite store does.
template <class T, class Decode>
std::vector<T> DecodeRows(const Rows& rows, Decode decode, const ChainReader& read_chain) {
  std::vector<T> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    if (auto decoded = decode(rows, i, read_chain)) out.push_back(std::move(*decoded));
  }
  return out;
}

// The rows of a kBodyChain query.
std::vector<StoredPiece> PiecesOf(const Rows& rows) {
  std::vector<StoredPiece> chain(static_cast<size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    StoredPiece& piece = chain[static_cast<size_t>(i)];
    piece.tail = rows.Text(i, 0).value_or("");
    if (auto next = rows.Text(i, 1)) piece.base = std::string(*next);
    piece.prefix = rows.Int64(i, 2);
    piece.suffix = rows.Int64(i, 3);
  }
  return chain;
}

// Reads a body's chain (kBodyChain) on `conn`.
ChainReader ChainOn(postgres::Connection& conn) {
  return [&conn](std::string_view base) -> base::Result<std::vector<StoredPiece>> {
    auto rows = conn.Query(kBodyChain, {base});
    if (!rows) return std::unexpected(rows.error());
    return PiecesOf(*rows);
  };
}

// A connection inside a read-only snapshot. A pooled connection that the server dropped
// fails its first statement; then a new one is tried.
base::Result<postgres::Lease> BeginRead(postgres::ConnectionPool& pool) {
  for (int attempt = 0;; ++attempt) {
    auto conn = pool.Acquire();
    if (!conn) return std::unexpected(conn.error());
    auto st = (*conn)->Exec(postgres::kBeginRead);
    if (st) return std::move(*conn);
    if ((*conn)->Healthy() || attempt > 0) return std::unexpected(st.error());
  }
}

// From this many rows to pass over on, the hour counts are walked first.
constexpr int64_t kSkipByHoursFrom = 1000;

// Where a page starts: `rows` to pass over in the index, from the time `from` on (from the
// start where empty).
struct Skip {
  int64_t rows;
  std::string from;
};

// The hour the page starts in, from the counts per hour in the page's order: the index is
// read from that hour's bound on, past the rows of the hours before it. Hours of other
// lengths (times that are not written out in full) bound nothing; then the whole way is
// walked.
Skip SkipByHours(const Rows& hours, int64_t rows, bool oldest_first) {
  int64_t before = 0;
  for (int r = 0; r < hours.size(); ++r) {
    const int64_t n = hours.Int64(r, 1);
    if (before + n > rows) {
      const std::string hour(hours.Text(r, 0).value_or(""));
      if (hour.size() != 13 || hours.IsNull(r, 0)) break;
      // Newest first, the rows up to this hour's end; oldest first, those from its start.
      std::string bound = oldest_first ? hour : postgres::PrefixEnd(hour);
      if (bound.empty()) break;
      return {rows - before, std::move(bound)};
    }
    before += n;
  }
  return {rows, ""};
}

// Runs the count and the page in one snapshot on one connection.
template <class T, class Decode>
base::Result<Page<T>> ListPage(postgres::ConnectionPool& pool, const HistoryFilter& filter,
                               int64_t page, int64_t limit, Decode decode) {
  if (limit <= 0) limit = 10;
  if (page <= 0) page = 1;
  __int128 offset = static_cast<__int128>(page - 1) * limit;
  auto conn = BeginRead(pool);
  if (!conn) return base::Fail(conn.error(), "failed to query requests");
  const Condition condition = ConditionFor(filter);
  std::vector<Param> params = condition.Params();
  const auto snapshot = ReadSnapshot<postgres::Connection>::Adopt(**conn);

  Page<T> result;
  auto total = (*conn)->Query(postgres::kKeptTotal + condition.where, params);
  if (!total) return base::Fail(total.error(), "failed to get total count");
  result.total = total->Int64(0, 0);
  if (offset >= result.total) return result;

  // The kept total is exact in this snapshot, so a page past the middle is as well found
  // from the oldest end: the same rows, the index walked past fewer entries.
  const int64_t rows_left = result.total - static_cast<int64_t>(offset);
  const bool oldest_first = offset > rows_left;
  const int64_t count = std::min<int64_t>(limit, rows_left);
  Skip skip{oldest_first ? rows_left - count : static_cast<int64_t>(offset), ""};
  if (skip.rows >= kSkipByHoursFrom) {
    auto hours = (*conn)->Query(postgres::HourCountsQuery(condition.where, oldest_first), params);
    if (!hours) return base::Fail(hours.error(), "failed to query requests");
    skip = SkipByHours(*hours, skip.rows, oldest_first);
  }
  std::string where = condition.where;
  if (!skip.from.empty()) {
    where += (where.empty() ? " WHERE " : " AND ") + std::string("\"timestamp\" COLLATE \"C\"") +
             (oldest_first ? " >= $" : " < $") + std::to_string(params.size() + 1);
    params.emplace_back(std::string_view(skip.from));
  }
  params.emplace_back(oldest_first ? count : limit);
  params.emplace_back(skip.rows);
  auto rows = (*conn)->Query(
      postgres::PageQuery(where, LimitOffset(params.size() - 1), oldest_first), params);
  if (!rows) return base::Fail(rows.error(), "failed to query requests");
  result.rows = DecodeRows<T>(*rows, decode, ChainOn(**conn));
  return result;
}

}  // namespace

ChainReader PostgresStorageService::Chains() {
  return [this](std::string_view base) -> base::Result<std::vector<StoredPiece>> {
    auto rows = Query(kBodyChain, {base}, true);
    if (!rows) return std::unexpected(rows.error());
    return PiecesOf(*rows);
  };
}

base::Result<std::optional<RawBody>> PostgresStorageService::GetRequestBody(const std::string& id) {
  SettleBeforeRead();
  auto rows = Query(kStoredBodyByID, {std::string_view(id)}, true);
  if (!rows) return base::Fail(rows.error(), "failed to query request");
  if (rows->size() == 0) return std::optional<RawBody>();
  StoredPiece row{std::string(rows->Text(0, 0).value_or("")), std::nullopt, rows->Int64(0, 2),
                  rows->Int64(0, 3)};
  if (auto base = rows->Text(0, 1)) row.base = std::string(*base);
  auto body = RebuildBody(row, Chains());
  if (!body) return std::unexpected(body.error());
  return std::optional<RawBody>(
      RawBody{std::move(*body), std::string(rows->Text(0, 4).value_or(""))});
}

base::Result<std::vector<model::RequestLog>> PostgresStorageService::GetAllRequests(
    const std::string& modelFilter) {
  SettleBeforeRead();
  const Condition condition = ConditionFor(HistoryFilter(modelFilter));
  auto rows = Query(postgres::kSelectRecord + condition.where + postgres::kNewestFirst,
                    condition.Params(), true);
  if (!rows) return base::Fail(rows.error(), "failed to query requests");
  return DecodeRows<model::RequestLog>(*rows, DecodeRow, Chains());
}

base::Result<Page<model::RequestLog>> PostgresStorageService::GetRequests(int64_t page,
                                                                          int64_t limit) {
  SettleBeforeRead();
  auto total = Query(postgres::kKeptTotal, {}, true);
  if (!total) return base::Fail(total.error(), "failed to get total count");
  // As SQLite reads them: a negative limit is no limit, a negative offset is zero.
  __int128 offset = static_cast<__int128>(limit) * (static_cast<__int128>(page) - 1);
  offset = std::clamp<__int128>(offset, 0, std::numeric_limits<int64_t>::max());
  Param limit_param = limit < 0 ? Param() : Param(limit);
  auto rows = Query(postgres::kSelectRecord + postgres::kNewestFirst + LimitOffset(1),
                    {limit_param, static_cast<int64_t>(offset)}, true);
  if (!rows) return base::Fail(rows.error(), "failed to query requests");
  return Page<model::RequestLog>{DecodeRows<model::RequestLog>(*rows, DecodeRow, Chains()),
                                 total->Int64(0, 0)};
}

base::Result<std::pair<model::RequestLog, std::string>> PostgresStorageService::GetRequestByShortID(
    const std::string& shortID) {
  SettleBeforeRead();
  std::string pattern = "%";
  for (char ch : shortID) pattern += (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch;
  auto rows = Query(postgres::kSelectRecord + " WHERE " + postgres::FoldedLike("id", 1) +
                        postgres::kNewestFirst + " LIMIT 1",
                    {pattern}, true);
  if (!rows) return base::Fail(rows.error(), "failed to query request");
  if (rows->size() == 0) return base::Fail("request with ID " + shortID + " not found");
  auto record = DecodeRow(*rows, 0, Chains());
  if (!record) return std::unexpected(record.error());
  std::string id = record->RequestID;
  return std::pair<model::RequestLog, std::string>(std::move(*record), std::move(id));
}

base::Result<std::optional<model::RequestLog>> PostgresStorageService::GetRequestByID(
    const std::string& id) {
  SettleBeforeRead();
  auto rows = Query(postgres::kSelectRecord + " WHERE id = $1", {id}, true);
  if (!rows) return base::Fail(rows.error(), "failed to query request");
  if (rows->size() == 0) return std::optional<model::RequestLog>();
  auto record = DecodeRow(*rows, 0, Chains());
  if (!record) return std::unexpected(record.error());
  return std::optional<model::RequestLog>(std::move(*record));
}

base::Result<Page<model::RequestLog>> PostgresStorageService::ListRequests(
    const HistoryFilter& filter, int64_t page, int64_t limit) {
  SettleBeforeRead();
  return ListPage<model::RequestLog>(*pool_, filter, page, limit, DecodeRow);
}

base::Result<Page<RequestSummary>> PostgresStorageService::ListRequestSummaries(
    const HistoryFilter& filter, int64_t page, int64_t limit) {
  SettleBeforeRead();
  return ListPage<RequestSummary>(*pool_, filter, page, limit, SummarizeRow);
}

}  // namespace tapwise::store
