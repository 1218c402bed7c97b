// The request facts' statements on PostgreSQL as they are made of the facts' column tables:
// with a scratch column on each side, added by one migration step and one entry each, the
// multi-row upsert, the answer update and the answered insertion write it beside the others.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/facts_columns.h"
#include "store/postgres/postgres_columns.h"
#include "store/postgres/postgres_connection.h"
#include "store/postgres/postgres_facts.h"
#include "store/postgres/postgres_facts_sql.h"
#include "store/postgres/postgres_params.h"
#include "store/postgres/postgres_sql.h"
#include "store/request_columns.h"
#include "support/store_backends.h"

namespace tapwise::store::postgres {
namespace {

// The length of a text, NULL for an empty one.
ColumnValue Length(const std::string& text) {
  if (text.empty()) return std::monostate();
  return static_cast<int64_t>(text.size());
}

constexpr auto kScratchRequestColumns =
    Concat(kRequestFactsColumns,
           std::array{FactsColumn{
               "prompt_chars", ColumnType::kInteger, Nulls::kRead,
               [](const FactsSource& s) { return Length(s.request_side->facts.last_user_text); },
               nullptr}});
constexpr auto kScratchAnswerColumns =
    Concat(kAnswerFactsColumns,
           std::array{FactsColumn{
               "answer_chars", ColumnType::kInteger, Nulls::kRead,
               [](const FactsSource& s) { return Length(s.answer_side->answer.text); }, nullptr}});
// The migration step that goes with them.
const std::string kScratchStep =
    "ALTER TABLE request_facts ADD COLUMN prompt_chars bigint, ADD COLUMN answer_chars bigint";

// A request and its answer, as the facts are written from them.
struct Record {
  model::RequestLog request;
  RequestSide request_side;
  model::ResponseLog response;
  AnswerSide answer_side;
};

Record MakeRecord(const std::string& id, const std::string& prompt, const std::string& answer) {
  Record r;
  r.request.RequestID = id;
  r.request.Model = "claude-haiku-4-5";
  r.request_side.facts.session_id = "s1";
  r.request_side.facts.last_user_text = prompt;
  r.request_side.facts.is_subagent = id == "req-3";
  r.request_side.agent.agent = "main";
  r.response.StatusCode = 200;
  r.response.IsStreaming = true;
  r.answer_side.answer.text = answer;
  r.answer_side.answer.usage = model::TokenUsage{.input = 100, .output = 20};
  r.answer_side.cost = 0.1 + 0.2;  // no short decimal: it must arrive bit for bit
  return r;
}

FactsSource SourceOf(const Record& r) {
  return FactsSource{.request = r.request,
                     .timestamp = "2025-03-01T10:00:00Z",
                     .request_side = &r.request_side,
                     .response = &r.response,
                     .answer_side = &r.answer_side};
}

Params RequestValues(const Record& r) {
  return RequestFactsValues(SourceOf(r), kScratchRequestColumns);
}

Params AnswerValues(const Record& r) {
  return AnswerFactsValues(SourceOf(r), kScratchAnswerColumns);
}

TEST(FactsColumnsTest, ScratchColumnsAreWrittenByEachFactsStatementWithNoOtherChange) {
  BackendHistory history(Backend::kPostgres);
  {
    auto opened = OpenStorage(history.config());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
  }
  history.Exec(kScratchStep);
  auto conn = Connection::Open(history.config().DatabaseURL);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto run = [&](const std::string& sql, const Params& params) {
    auto done = (*conn)->Query(sql, params.Bound());
    ASSERT_TRUE(done.has_value()) << done.error().message() << "\n" << sql;
  };

  // The rows the facts belong to.
  std::vector<RequestRow> rows(3);
  std::vector<Param> row_params;
  const StoredBody body{.tail = "{}"};
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i] = RequestRow{.id = "req-" + std::to_string(i + 1),
                         .timestamp = "2025-03-01T10:00:00Z",
                         .method = "POST",
                         .endpoint = "/v1/messages",
                         .body = std::make_shared<const std::string>("{}"),
                         .user_name = "alice@laptop"};
  }
  for (const RequestRow& row : rows) {
    AddRow(row_params, kRequestColumns, RequestInsert{row, body}, kRequestExpressions);
  }
  auto inserted = (*conn)->Query(
      InsertSQL("requests", kRequestColumns, rows.size(), kRequestExpressions), row_params);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message();

  // Two request sides in one statement, one with no prompt; the first one's answer alone; the
  // third both sides at once, its answer without a text, so that the answer's scratch column
  // is NULL in every row of its statement.
  const Record first = MakeRecord("req-1", "refactor the parser", "done it");
  const Record second = MakeRecord("req-2", "", "");
  const Record third = MakeRecord("req-3", "other words", "");
  run(UpsertRequestFactsOf(kScratchRequestColumns).SQL(2),
      Params().Append(RequestValues(first)).Append(RequestValues(second)));
  run(UpdateAnswerFactsOf(kScratchAnswerColumns).SQL(1),
      Params().Append(AnswerValues(first)).Text("req-1"));
  run(InsertAnsweredFactsOf(kScratchRequestColumns, kScratchAnswerColumns).SQL(1),
      Params().Append(RequestValues(third)).Append(AnswerValues(third)));

  auto read = (*conn)->Query(
      "SELECT id, coalesce(prompt_chars::text, 'NULL'), coalesce(answer_chars::text, 'NULL'), "
      "user_name, session_id, is_subagent, coalesce(status_code::text, 'NULL'), "
      "coalesce(is_streaming::text, 'NULL'), cost_usd = 0.1::float8 + 0.2::float8, "
      "search @@ plainto_tsquery('simple', 'parser'), search @@ plainto_tsquery('simple', "
      "'done') FROM request_facts ORDER BY id");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  const std::vector<std::vector<std::string>> expected = {
      {"req-1", "19", "7", "alice@laptop", "s1", "f", "200", "true", "t", "t", "t"},
      {"req-2", "NULL", "NULL", "alice@laptop", "s1", "f", "NULL", "NULL", "", "f", "f"},
      {"req-3", "11", "NULL", "alice@laptop", "s1", "t", "200", "true", "t", "f", "f"},
  };
  ASSERT_EQ(read->size(), static_cast<int>(expected.size()));
  for (int i = 0; i < read->size(); ++i) {
    for (size_t c = 0; c < expected[i].size(); ++c) {
      EXPECT_EQ(read->Text(i, static_cast<int>(c)).value_or(""), expected[i][c])
          << "row " << i << " column " << c;
    }
  }

  // The request side reads back as the answer side is written with it.
  auto stored = (*conn)->Query(kFactsForAnswers + "($1)", {std::string_view("req-3")});
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  ASSERT_EQ(stored->size(), 1);
  auto facts = ReadColumns(*stored, 0, kScratchRequestColumns);
  ASSERT_TRUE(facts.has_value()) << facts.error().message();
  EXPECT_EQ(facts->model, "claude-haiku-4-5");
  EXPECT_EQ(facts->session_id, "s1");
  EXPECT_TRUE(facts->is_subagent);
  EXPECT_FALSE(facts->has_parent);
  EXPECT_EQ(stored->Text(0, SelectedCount(kScratchRequestColumns)), "req-3");
}

}  // namespace
}  // namespace tapwise::store::postgres
