/*
 * Reads the facts of a recorded answer out of its JSON body and headers. The overload for a
 * ResponseLog parses the body and passes its root to the other overload, which feeds an
 * AnswerBuilder: first the message's own members, then its content blocks by index, then Finish to
 * join what was collected. FactsOf bypasses this when the record already carries its facts.
 */
#include "model/answer_facts.h"

#include <map>

#include "base/client_text.h"
#include "json/decode.h"
#include "json/document.h"
#include "model/json_lookup.h"

namespace tapwise::model {
namespace {

// A count that cannot be read leaves the value in out untouched: zero in a fresh TokenUsage,
// nullopt for the two lifetimes.
void ReadUsage(json::Node usage, TokenUsage* out) {
  if (auto v = IntMember(usage, "input_tokens")) out->input = *v;
  if (auto v = IntMember(usage, "output_tokens")) out->output = *v;
  if (auto v = IntMember(usage, "cache_read_input_tokens")) out->cache_read = *v;
  if (auto v = IntMember(usage, "cache_creation_input_tokens")) out->cache_creation = *v;
  if (auto split = MemberOf(usage, "cache_creation"); split && split->is_object()) {
    if (auto v = IntMember(*split, "ephemeral_5m_input_tokens")) out->cache_creation_5m = *v;
    if (auto v = IntMember(*split, "ephemeral_1h_input_tokens")) out->cache_creation_1h = *v;
  }
}

struct ToolBlock {
  std::string id;
  std::string name;
  std::string input;  // JSON text
};

// Collects blocks in order, from a whole answer's content or from stream events.
class AnswerBuilder {
 public:
  // The facts are borrowed and must outlive the builder.
  explicit AnswerBuilder(AnswerFacts* facts) : facts_(facts) {}

  // Empty values are skipped, so they do not erase something set earlier.
  void Message(json::Node message) {
    if (auto id = StringMember(message, "id"); !id.empty()) facts_->message_id = id;
    if (auto m = StringMember(message, "model"); !m.empty()) facts_->model = m;
    if (auto s = StringMember(message, "stop_reason"); !s.empty()) facts_->stop_reason = s;
    if (auto usage = MemberOf(message, "usage"); usage && usage->is_object()) {
      // Created only once a usage object is found, which keeps "not reported" apart from counts of
      // zero.
      if (!facts_->usage) facts_->usage.emplace();
      ReadUsage(*usage, &*facts_->usage);
    }
  }

  // Text under a repeated index is appended, while a tool's id and name are replaced. Blocks of
  // other types are ignored.
  void Block(int64_t index, json::Node block) {
    const std::string type = StringMember(block, "type");
    if (type == "text") {
      texts_[index] += StringMember(block, "text");
    } else if (type == "tool_use") {
      // Creates the entry even when there is no input, so the tool's name still reaches
      // tool_inputs.
      ToolBlock& t = tools_[index];
      t.id = StringMember(block, "id");
      t.name = StringMember(block, "name");
      auto input = MemberOf(block, "input");
      // An empty input adds nothing to search.
      if (input && !(input->is_object() && input->size() == 0)) t.input = input->raw();
    }
  }

  // Must run once, after the last block, because it appends to the facts. Text at indexes 0 and 2
  // with a tool at 1 gives "a\nb" for "a" and "b".
  void Finish() {
    for (const auto& [index, text] : texts_) {
      // Tests the text gathered so far, so an empty first block causes no leading line feed.
      if (!facts_->text.empty()) facts_->text += '\n';
      facts_->text += text;
    }
    for (const auto& [index, tool] : tools_) {
      facts_->tool_inputs += tool.name + " " + tool.input + "\n";
      if (tool.name == "Agent" || tool.name == "Task") AddAgentCall(tool);
    }
  }

 private:
  void AddAgentCall(const ToolBlock& tool) {
    // Input that does not parse yields no agent call, though the tool stays listed in tool_inputs.
    auto doc = json::Document::Parse(tool.input);
    if (!doc) return;
    facts_->agent_calls.push_back({tool.id, StringMember(doc->root(), "subagent_type"),
                                   base::WithoutClientBlocks(StringMember(doc->root(), "prompt"))});
  }

  AnswerFacts* facts_;
  // Ordered maps, so Finish goes by index and not by arrival.
  std::map<int64_t, std::string> texts_;
  std::map<int64_t, ToolBlock> tools_;
};

}  // namespace

// The headers are read before the message is looked at, so an error answer or a missing message
// still gives the upstream request id.
AnswerFacts ReadAnswerFacts(std::optional<json::Node> message, const http::Headers::Map& headers) {
  AnswerFacts facts;
  facts.upstream_request_id = HeaderValue(headers, "request-id");
  if (facts.upstream_request_id.empty()) {
    facts.upstream_request_id = HeaderValue(headers, "x-request-id");
  }
  AnswerBuilder builder(&facts);
  if (message && message->is_object() && StringMember(*message, "type") != "error") {
    builder.Message(*message);
    if (auto content = MemberOf(*message, "content"); content && content->is_array()) {
      int64_t index = 0;
      for (json::Node block : content->elements()) builder.Block(index++, block);
    }
  }
  builder.Finish();
  return facts;
}

AnswerFacts ReadAnswerFacts(const ResponseLog& response) {
  // A streamed answer's body is the message its events add up to (StreamAccumulator, the
  // one reader of the events), so both kinds of answer are read the same way.
  std::optional<json::Document> doc;
  // An empty or unparsable body leaves doc unset. It is declared outside this block so that the
  // document still exists when its root is passed on.
  if (const std::string_view body = response.BodyJSON(); !body.empty()) {
    if (auto parsed = json::Document::ParseInPlace(body)) doc = std::move(*parsed);
  }
  return ReadAnswerFacts(doc ? std::optional<json::Node>(doc->root()) : std::nullopt,
                         response.Headers);
}

AnswerFacts FactsOf(const ResponseLog& response) {
  return response.Facts ? *response.Facts : ReadAnswerFacts(response);
}

}  // namespace tapwise::model
