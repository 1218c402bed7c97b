#include "model/answer_facts.h"

#include <map>

#include "base/client_text.h"
#include "json/decode.h"
#include "json/document.h"
#include "model/json_lookup.h"

namespace tapwise::model {
namespace {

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
  explicit AnswerBuilder(AnswerFacts* facts) : facts_(facts) {}

  void Message(json::Node message) {
    if (auto id = StringMember(message, "id"); !id.empty()) facts_->message_id = id;
    if (auto m = StringMember(message, "model"); !m.empty()) facts_->model = m;
    if (auto s = StringMember(message, "stop_reason"); !s.empty()) facts_->stop_reason = s;
    if (auto usage = MemberOf(message, "usage"); usage && usage->is_object()) {
      if (!facts_->usage) facts_->usage.emplace();
      ReadUsage(*usage, &*facts_->usage);
    }
  }

  void Block(int64_t index, json::Node block) {
    const std::string type = StringMember(block, "type");
    if (type == "text") {
      texts_[index] += StringMember(block, "text");
    } else if (type == "tool_use") {
      ToolBlock& t = tools_[index];
      t.id = StringMember(block, "id");
      t.name = StringMember(block, "name");
      auto input = MemberOf(block, "input");
      // A streamed block starts with an empty input that its deltas then fill.
      if (input && !(input->is_object() && input->size() == 0)) t.input = input->raw();
    }
  }

  void Delta(int64_t index, json::Node delta) {
    const std::string type = StringMember(delta, "type");
    if (type == "text_delta") {
      texts_[index] += StringMember(delta, "text");
    } else if (type == "input_json_delta") {
      tools_[index].input += StringMember(delta, "partial_json");
    }
  }

  void Finish() {
    for (const auto& [index, text] : texts_) {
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
    auto doc = json::Document::Parse(tool.input);
    if (!doc) return;
    facts_->agent_calls.push_back({tool.id, StringMember(doc->root(), "subagent_type"),
                                   base::WithoutClientBlocks(StringMember(doc->root(), "prompt"))});
  }

  AnswerFacts* facts_;
  std::map<int64_t, std::string> texts_;
  std::map<int64_t, ToolBlock> tools_;
};

void ReadEvent(json::Node event, AnswerBuilder& builder, AnswerFacts* facts) {
  const std::string type = StringMember(event, "type");
  const int64_t index = IntMember(event, "index").value_or(0);
  if (type == "message_start") {
    if (auto m = MemberOf(event, "message")) builder.Message(*m);
  } else if (type == "content_block_start") {
    if (auto b = MemberOf(event, "content_block")) builder.Block(index, *b);
  } else if (type == "content_block_delta") {
    if (auto d = MemberOf(event, "delta")) builder.Delta(index, *d);
  } else if (type == "message_delta") {
    if (auto d = MemberOf(event, "delta")) {
      if (auto s = StringMember(*d, "stop_reason"); !s.empty()) facts->stop_reason = s;
    }
    if (auto usage = MemberOf(event, "usage"); usage && usage->is_object()) {
      if (!facts->usage) facts->usage.emplace();
      ReadUsage(*usage, &*facts->usage);
    }
  }
}

}  // namespace

AnswerFacts ReadAnswerFacts(const ResponseLog& response) {
  AnswerFacts facts;
  facts.upstream_request_id = HeaderValue(response.Headers, "request-id");
  if (facts.upstream_request_id.empty()) {
    facts.upstream_request_id = HeaderValue(response.Headers, "x-request-id");
  }
  AnswerBuilder builder(&facts);
  if (!response.StreamingChunks.empty()) {
    for (std::string_view chunk : response.StreamingChunks) {
      // Recorded chunks are whole "data:" lines.
      if (chunk.starts_with("data:")) chunk.remove_prefix(5);
      while (!chunk.empty() && chunk.front() == ' ') chunk.remove_prefix(1);
      auto doc = json::Document::Parse(chunk);
      if (doc && doc->root().is_object()) ReadEvent(doc->root(), builder, &facts);
    }
  } else if (const std::string_view body = response.BodyJSON(); !body.empty()) {
    auto doc = json::Document::Parse(body);
    if (doc && doc->root().is_object() && StringMember(doc->root(), "type") != "error") {
      builder.Message(doc->root());
      if (auto content = MemberOf(doc->root(), "content"); content && content->is_array()) {
        int64_t index = 0;
        for (json::Node block : content->elements()) builder.Block(index++, block);
      }
    }
  }
  builder.Finish();
  return facts;
}

}  // namespace tapwise::model
