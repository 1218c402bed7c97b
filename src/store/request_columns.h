// The columns of the `requests` table, once for both engines: what an insertion writes from a
// queued record and what a read returns of a row (RecordTexts, which record_rows.h decodes).
// The table lists the columns of the latest schema version that Tapwise writes or reads; the
// engines' migration steps add them (and `created_at`, and PostgreSQL's `seq`, which neither
// writes nor reads through this table).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/body_codec.h"
#include "store/column_table.h"
#include "store/record_ops.h"

namespace tapwise::store {

// What an insertion of one row is made of: the queued row, its body as stored, the number of
// its record write, and the response queued for the same row in the same commit (folded into
// the insertion; null when there is none).
struct RequestInsert {
  const RequestRow& row;
  const StoredBody& body;
  int64_t seq = 0;
  const RecordOp* answer = nullptr;
};

// The texts of a row as a read returns them; views into the engine's result row, valid while
// it is. Columns that may hold NULL in rows other programs wrote read as "" but for the
// optional parts, where NULL stays apart from a text.
struct RecordTexts {
  std::string_view id;
  std::string_view timestamp;
  std::string_view method;
  std::string_view endpoint;
  std::string_view headers;
  std::string_view body;
  std::string_view model;
  std::string_view user_agent;
  std::string_view content_type;
  std::optional<std::string_view> prompt_grade;
  std::optional<std::string_view> response;
  std::string_view original_model;
  std::string_view routed_model;
  std::string_view user_name;
  std::string_view instance;
  // The stored form of the body (body_sql.h): empty for a body stored whole.
  std::string_view body_base;
  std::string_view body_prefix;
  std::string_view body_suffix;
  std::string_view replay_of;
  // The body put back together, when the row holds only its tail; `body` views it.
  std::shared_ptr<const std::string> rebuilt_body;
};

namespace request_columns {

template <std::string RequestRow::*kField>
ColumnValue RowText(const RequestInsert& in) {
  return std::string_view(in.row.*kField);
}
inline ColumnValue BodyTail(const RequestInsert& in) { return in.body.tail; }
inline ColumnValue BodyBase(const RequestInsert& in) {
  if (in.body.base.empty()) return std::monostate();
  return std::string_view(in.body.base);
}
inline ColumnValue BodyPrefix(const RequestInsert& in) {
  if (in.body.base.empty()) return std::monostate();
  return in.body.prefix;
}
inline ColumnValue BodySuffix(const RequestInsert& in) {
  if (in.body.base.empty()) return std::monostate();
  return in.body.suffix;
}
inline ColumnValue FoldedAnswer(const RequestInsert& in) {
  if (in.answer == nullptr) return std::monostate();
  return std::string_view(in.answer->json);
}
inline ColumnValue RecordSeq(const RequestInsert& in) { return in.seq; }

inline void Assign(std::string_view& field, std::optional<std::string_view> text) {
  field = text.value_or("");
}
inline void Assign(std::optional<std::string_view>& field, std::optional<std::string_view> text) {
  field = text;
}
template <class Row, auto kField>
void Put(Row& row, std::optional<std::string_view> text) {
  Assign(row.*kField, text);
}

}  // namespace request_columns

// The table for a row type that holds RecordTexts' fields (RecordTexts itself, or a type
// derived from it that reads more columns).
template <class Row = RecordTexts>
constexpr auto RequestColumns() {
  using namespace request_columns;
  using C = Column<RequestInsert, Row>;
  using R = RecordTexts;
  using enum ColumnType;
  using enum Nulls;
  return std::array{
      C{"id", kText, kRefused, RowText<&RequestRow::id>, Put<Row, &R::id>},
      C{"timestamp", kText, kRefused, RowText<&RequestRow::timestamp>, Put<Row, &R::timestamp>},
      C{"method", kText, kRefused, RowText<&RequestRow::method>, Put<Row, &R::method>},
      C{"endpoint", kText, kRefused, RowText<&RequestRow::endpoint>, Put<Row, &R::endpoint>},
      C{"headers", kText, kRefused, RowText<&RequestRow::headers>, Put<Row, &R::headers>},
      // The bytes of the body its stored form does not share with body_base's.
      C{"body", kText, kRefused, BodyTail, Put<Row, &R::body>},
      C{"model", kText, kRefused, RowText<&RequestRow::model>, Put<Row, &R::model>},
      C{"user_agent", kText, kRefused, RowText<&RequestRow::user_agent>, Put<Row, &R::user_agent>},
      C{"content_type", kText, kRefused, RowText<&RequestRow::content_type>,
        Put<Row, &R::content_type>},
      // Set by updates only.
      C{"prompt_grade", kText, kRead, nullptr, Put<Row, &R::prompt_grade>},
      // The answer when it was queued for the same commit; NULL until its update else.
      C{"response", kText, kRead, FoldedAnswer, Put<Row, &R::response>},
      C{"original_model", kText, kRefused, RowText<&RequestRow::original_model>,
        Put<Row, &R::original_model>},
      C{"routed_model", kText, kRefused, RowText<&RequestRow::routed_model>,
        Put<Row, &R::routed_model>},
      // NULL in rows written before the record's origin was kept.
      C{"user_name", kText, kRead, RowText<&RequestRow::user_name>, Put<Row, &R::user_name>},
      C{"instance", kText, kRead, RowText<&RequestRow::instance>, Put<Row, &R::instance>},
      C{"body_base", kText, kRead, BodyBase, Put<Row, &R::body_base>},
      C{"body_prefix", kInteger, kRead, BodyPrefix, Put<Row, &R::body_prefix>},
      C{"body_suffix", kInteger, kRead, BodySuffix, Put<Row, &R::body_suffix>},
      C{"replay_of", kText, kRead, RowText<&RequestRow::replay_of>, Put<Row, &R::replay_of>},
      // The number of the record's write (on PostgreSQL the sequence's, kRequestExpressions).
      C{"record_seq", kInteger, kRead, RecordSeq, nullptr},
  };
}

inline constexpr auto kRequestColumns = RequestColumns();

}  // namespace tapwise::store
