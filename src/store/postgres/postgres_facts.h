// Keeping the request facts of the PostgreSQL store (postgres_facts_sql.h) in step with the
// `requests` rows, with the same rules as the SQLite store's: the request side when a
// request is stored, the answer side when its answer is, and the facts of rows stored
// before the facts existed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/pricing.h"
#include "model/request_log.h"
#include "store/facts_columns.h"
#include "store/postgres/postgres_connection.h"
#include "store/postgres/postgres_params.h"
#include "store/record_ops.h"

namespace tapwise::store::postgres {

// The text as the search index and its queries take it: ASCII punctuation and controls become
// blanks (the underscore too), so that words split where SQLite's full-text tokenizer splits them
// ("lexer.cpp" is the two words lexer and cpp) and a query's quotes and operators are plain
// separators.
std::string SearchWords(std::string_view text);

// The values of one row of kUpsertRequestFacts (postgres_facts_sql.h), or of the statement
// UpsertRequestFactsOf(columns): the id, the request side's columns (source.request_side) and
// the words of what is new in the request.
template <class RequestTable = decltype(kRequestFactsColumns)>
Params RequestFactsValues(const FactsSource& source,
                          const RequestTable& columns = kRequestFactsColumns) {
  Params p;
  p.Text(source.request.RequestID)
      .Columns(columns, source)
      .Text(SearchWords(source.request_side->facts.last_user_text));
  return p;
}

// The values of one row of kUpdateAnswerFacts, or of UpdateAnswerFactsOf(columns), without
// the id: the answer side's columns (source.response, source.answer_side) and the words of
// its text and tool inputs.
template <class AnswerTable = decltype(kAnswerFactsColumns)>
Params AnswerFactsValues(const FactsSource& source,
                         const AnswerTable& columns = kAnswerFactsColumns) {
  Params p;
  p.Columns(columns, source)
      .Text(SearchWords(source.answer_side->answer.text))
      .Text(SearchWords(source.answer_side->answer.tool_inputs));
  return p;
}

// The facts of a request whose row exists: session, agent, preview and its searchable
// words. A subagent request is matched to the latest earlier Agent call of its session
// whose prompt equals its first user message.
base::Status RecordRequestFacts(Connection& conn, const model::RequestLog& request);

// The facts of its answer: status, times, tokens, cost, ids, the Agent calls it made, its
// words for search. A subagent request still unmatched is matched again.
base::Status RecordAnswerFacts(Connection& conn, const model::RequestLog& request,
                               const config::PriceTable& prices);

// The facts of one operation of the recorder's batch, inside the batch's transaction and
// after the operation itself. A failure takes back the facts alone (a savepoint), so the
// batch goes on.
base::Status RecordFactsOf(Connection& conn, const RecordOp& op, const config::PriceTable& prices);

}  // namespace tapwise::store::postgres
