// The columns of the request facts that both engines keep alike, once: the request's side,
// written when the request is, and the answer's side, written when its answer comes. The
// request's side is also read back as the StoredFacts that an answer's side is written with.
// Both engines' facts statements are made of these tables (sqlite_facts_sql.h, adding its
// key, id and user; postgres_facts_sql.h, adding the id, row key and user it takes from the
// request's row, and the searchable words), and a test holds both engines' schemas to them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/hash.h"
#include "config/pricing.h"
#include "model/answer_facts.h"
#include "model/cost.h"
#include "model/request_facts.h"
#include "model/request_log.h"
#include "store/column_table.h"
#include "store/facts_of_op.h"
#include "store/facts_steps.h"

namespace tapwise::store {

// The request side of a row's facts, as read from the request.
struct RequestSide {
  model::RequestFacts facts;
  std::string prompt_hash;  // of a subagent's first user text
  model::AgentAssignment agent;
  std::string preview;  // FactsPreview of the last user text
};

// The answer side of a row's facts, as read from its recorded answer.
struct AnswerSide {
  model::AnswerFacts answer;
  std::optional<double> cost;
  std::string failure_reason;
};

// The request's side of a row's facts. find_call(session, prompt_hash) looks up a recorded
// Agent call (AssignFromCalls).
template <class FindCall>
base::Result<RequestSide> ReadRequestSide(const model::RequestLog& request, FindCall&& find_call) {
  RequestSide side;
  side.facts = RequestFactsOf(request);
  if (side.facts.is_subagent) side.prompt_hash = base::Sha256Hex(side.facts.first_user_text);
  auto agent = AssignFromCalls(side.facts, request.MappedAgent, side.prompt_hash, find_call);
  if (!agent) return std::unexpected(agent.error());
  side.agent = std::move(*agent);
  side.preview = FactsPreview(side.facts.last_user_text);
  return side;
}

// The answer's side of a row's facts; its cost by the model that served it, else by the
// one the request was sent to.
inline AnswerSide ReadAnswerSide(const model::ResponseLog& response,
                                 const std::string& request_model,
                                 const config::PriceTable& prices) {
  AnswerSide side{AnswerFactsOf(response), std::nullopt, model::FailureReason(response.Failure)};
  const std::string& model = side.answer.model.empty() ? request_model : side.answer.model;
  if (side.answer.usage) side.cost = model::CostUSD(prices, model, *side.answer.usage);
  return side;
}

// What a row of facts is written from; the sides a statement does not write may be null.
struct FactsSource {
  const model::RequestLog& request;
  int64_t key = 0;             // the row's integer key, on the engines that join by one
  std::string_view timestamp;  // the row's, as stored
  const RequestSide* request_side = nullptr;
  const model::ResponseLog* response = nullptr;
  const AnswerSide* answer_side = nullptr;
};

namespace facts_columns {

// Empty texts and absent numbers are stored as NULL.
inline ColumnValue Text(std::string_view text) {
  if (text.empty()) return std::monostate();
  return text;
}
inline ColumnValue Int(std::optional<int64_t> value) {
  if (!value) return std::monostate();
  return *value;
}

// The model a request was sent to, as its facts keep it.
inline const std::string& FactsModel(const model::RequestLog& request) {
  return request.RoutedModel.empty() ? request.Model : request.RoutedModel;
}

// The tokens of one kind; NULL when the answer reports no usage.
template <auto kField>
ColumnValue Tokens(const FactsSource& s) {
  const auto& usage = s.answer_side->answer.usage;
  return usage ? Int((*usage).*kField) : std::monostate();
}

}  // namespace facts_columns

// What the answer side is written with, as the request side of `request` stores it.
inline StoredFacts StoredOf(const model::RequestLog& request, const RequestSide& side) {
  return StoredFacts{facts_columns::FactsModel(request), side.facts.session_id,
                     side.facts.is_subagent, side.prompt_hash,
                     !side.agent.parent_tool_use_id.empty()};
}

using FactsColumn = Column<FactsSource, StoredFacts>;

// The request's side; reads put the columns an answer's side needs into StoredFacts.
inline constexpr auto kRequestFactsColumns = [] {
  using namespace facts_columns;
  using enum ColumnType;
  using enum Nulls;
  using S = FactsSource;
  using Read = std::optional<std::string_view>;
  return std::array{
      FactsColumn{"timestamp", kText, kRead, [](const S& s) { return Text(s.timestamp); }, nullptr},
      FactsColumn{"model", kText, kRead, [](const S& s) { return Text(FactsModel(s.request)); },
                  [](StoredFacts& f, Read t) { f.model = t.value_or(""); }},
      FactsColumn{"session_id", kText, kRead,
                  [](const S& s) { return Text(s.request_side->facts.session_id); },
                  [](StoredFacts& f, Read t) { f.session_id = t.value_or(""); }},
      FactsColumn{"agent", kText, kRead,
                  [](const S& s) { return Text(s.request_side->agent.agent); }, nullptr},
      // 1 on SQLite, t on PostgreSQL.
      FactsColumn{"is_subagent", kBoolean, kRead,
                  [](const S& s) -> ColumnValue {
                    return int64_t{s.request_side->facts.is_subagent ? 1 : 0};
                  },
                  [](StoredFacts& f, Read t) { f.is_subagent = t == "1" || t == "t"; }},
      FactsColumn{"first_user_hash", kText, kRead,
                  [](const S& s) { return Text(s.request_side->prompt_hash); },
                  [](StoredFacts& f, Read t) { f.prompt_hash = t.value_or(""); }},
      // NULL until the subagent is matched to its Agent call.
      FactsColumn{"parent_tool_use_id", kText, kRead,
                  [](const S& s) { return Text(s.request_side->agent.parent_tool_use_id); },
                  [](StoredFacts& f, Read t) { f.has_parent = t.has_value(); }},
      FactsColumn{"preview", kText, kRead, [](const S& s) { return Text(s.request_side->preview); },
                  nullptr},
      FactsColumn{"original_model", kText, kRead,
                  [](const S& s) {
                    return Text(s.request.OriginalModel.empty() ? s.request.Model
                                                                : s.request.OriginalModel);
                  },
                  nullptr},
      FactsColumn{"user_agent", kText, kRead, [](const S& s) { return Text(s.request.UserAgent); },
                  nullptr},
  };
}();

// The answer's side.
inline constexpr auto kAnswerFactsColumns = [] {
  using namespace facts_columns;
  using enum ColumnType;
  using enum Nulls;
  using S = FactsSource;
  using U = model::TokenUsage;
  return std::array{
      FactsColumn{"status_code", kInteger, kRead,
                  [](const S& s) { return Int(s.response->StatusCode); }, nullptr},
      FactsColumn{"ttfb_ms", kInteger, kRead,
                  [](const S& s) { return Int(s.response->FirstByteTime); }, nullptr},
      FactsColumn{"total_ms", kInteger, kRead,
                  [](const S& s) { return Int(s.response->ResponseTime); }, nullptr},
      FactsColumn{"stop_reason", kText, kRead,
                  [](const S& s) { return Text(s.answer_side->answer.stop_reason); }, nullptr},
      FactsColumn{"input_tokens", kInteger, kRead, Tokens<&U::input>, nullptr},
      FactsColumn{"output_tokens", kInteger, kRead, Tokens<&U::output>, nullptr},
      FactsColumn{"cache_read_tokens", kInteger, kRead, Tokens<&U::cache_read>, nullptr},
      FactsColumn{"cache_creation_tokens", kInteger, kRead, Tokens<&U::cache_creation>, nullptr},
      FactsColumn{"cache_creation_5m_tokens", kInteger, kRead, Tokens<&U::cache_creation_5m>,
                  nullptr},
      FactsColumn{"cache_creation_1h_tokens", kInteger, kRead, Tokens<&U::cache_creation_1h>,
                  nullptr},
      FactsColumn{"cost_usd", kReal, kRead,
                  [](const S& s) -> ColumnValue {
                    if (!s.answer_side->cost) return std::monostate();
                    return *s.answer_side->cost;
                  },
                  nullptr},
      FactsColumn{"upstream_request_id", kText, kRead,
                  [](const S& s) { return Text(s.answer_side->answer.upstream_request_id); },
                  nullptr},
      FactsColumn{"message_id", kText, kRead,
                  [](const S& s) { return Text(s.answer_side->answer.message_id); }, nullptr},
      FactsColumn{
          "is_streaming", kBoolean, kRead,
          [](const S& s) -> ColumnValue { return int64_t{s.response->IsStreaming ? 1 : 0}; },
          nullptr},
      FactsColumn{"failure_reason", kText, kRead,
                  [](const S& s) { return Text(s.answer_side->failure_reason); }, nullptr},
  };
}();

}  // namespace tapwise::store
