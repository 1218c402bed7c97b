#include "provider/openai_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/line_reader.h"
#include "base/number_cast.h"
#include "json/parse.h"
#include "json/writer.h"
#include "provider/openai_response.h"

namespace tapwise::provider {
namespace {

void AppendEvent(std::string_view type, std::string_view data, std::string& out) {
  out += "event: ";
  out += type;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
}

const json::Value* MemberOrNull(const json::Value& object, std::string_view key) {
  static const json::Value kNull;
  const json::Value* v = object.Find(key);
  return v ? v : &kNull;
}

// The first choice's delta object, or nullptr when the chunk has none of that shape.
const json::Value* FirstChoice(const json::Value& chunk) {
  const json::Value* choices = chunk.Find("choices");
  if (!choices || !choices->is_array() || choices->as_array().empty()) return nullptr;
  const json::Value& first = choices->as_array().front();
  return first.is_object() ? &first : nullptr;
}

std::optional<int64_t> Count(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  if (!v || !v->is_number()) return std::nullopt;
  return base::TruncateToInt64(v->as_number());
}

void WriteUsage(json::Writer& w, std::optional<int64_t> input, std::optional<int64_t> output) {
  w.BeginObject();
  if (input) {
    w.Key("input_tokens");
    w.Int(*input);
  }
  if (output) {
    w.Key("output_tokens");
    w.Int(*output);
  }
  w.EndObject();
}

}  // namespace

bool OpenAIStreamTranslation::Feed(std::string_view line, std::string& out) {
  constexpr std::string_view kPrefix = "data: ";
  if (!line.starts_with(kPrefix)) return false;
  std::string_view payload = line.substr(kPrefix.size());
  if (payload == "[DONE]") {
    Finish(out);
    return true;
  }
  auto chunk = json::Parse(payload);
  if (!chunk || !chunk->is_object()) return false;

  const json::Value* usage = chunk->Find("usage");
  if (usage && usage->is_object()) Usage(*usage, out);
  if (const json::Value* choice = FirstChoice(*chunk)) {
    if (const std::string* reason = choice->FindString("finish_reason")) finish_reason_ = *reason;
    const json::Value* delta = choice->Find("delta");
    if (delta && delta->is_object()) Delta(*chunk, *delta, out);
  }
  return false;
}

void OpenAIStreamTranslation::Usage(const json::Value& usage, std::string& out) {
  std::optional<int64_t> input = Count(usage, "prompt_tokens");
  std::optional<int64_t> output = Count(usage, "completion_tokens");
  if (!input && !output) return;
  if (input) input_tokens_ = input;
  if (output) output_tokens_ = output;
  json::Writer w;
  w.BeginObject();
  w.Key("delta");
  w.BeginObject();
  w.EndObject();
  w.Key("type");
  w.String("message_delta");
  w.Key("usage");
  WriteUsage(w, input, output);
  w.EndObject();
  AppendEvent("message_delta", w.str(), out);
}

void OpenAIStreamTranslation::Delta(const json::Value& chunk, const json::Value& delta,
                                    std::string& out) {
  if (!message_started_) {
    json::Writer w;
    w.BeginObject();
    w.Key("message");
    w.BeginObject();
    w.Key("content");
    w.BeginArray();
    w.EndArray();
    w.Key("id");
    w.Write(*MemberOrNull(chunk, "id"));
    w.Key("model");
    w.Write(*MemberOrNull(chunk, "model"));
    w.Key("role");
    w.String("assistant");
    w.Key("stop_reason");
    w.Null();
    w.Key("stop_sequence");
    w.Null();
    w.Key("type");
    w.String("message");
    w.Key("usage");
    w.BeginObject();
    w.EndObject();
    w.EndObject();
    w.Key("type");
    w.String("message_start");
    w.EndObject();
    AppendEvent("message_start", w.str(), out);
    message_started_ = true;
  }
  const std::string* text = delta.FindString("content");
  if (text && !text->empty()) Text(*text, out);
  const json::Value* calls = delta.Find("tool_calls");
  if (calls && calls->is_array()) ToolCalls(calls->as_array(), out);
}

void OpenAIStreamTranslation::Text(const std::string& text, std::string& out) {
  if (open_ != Block::kText) OpenBlock(Block::kText, out);
  json::Writer w;
  w.BeginObject();
  w.Key("delta");
  w.BeginObject();
  w.Key("text");
  w.String(text);
  w.Key("type");
  w.String("text_delta");
  w.EndObject();
  w.Key("index");
  w.Int(open_index_);
  w.Key("type");
  w.String("content_block_delta");
  w.EndObject();
  AppendEvent("content_block_delta", w.str(), out);
}

void OpenAIStreamTranslation::ToolCalls(const json::Array& calls, std::string& out) {
  for (size_t i = 0; i < calls.size(); ++i) {
    const json::Value& call = calls[i];
    if (!call.is_object()) continue;
    // Some compatible servers leave out the index of a single call; its place stands in.
    int64_t index = Count(call, "index").value_or(static_cast<int64_t>(i));
    const std::string* id = call.FindString("id");
    const json::Value* function = call.Find("function");
    auto known = tool_calls_.find(index);
    bool starts = known == tool_calls_.end() || (id && !id->empty() && *id != known->second.id);
    if (starts) {
      const std::string* name = function ? function->FindString("name") : nullptr;
      OpenBlock(Block::kToolUse, out);
      json::Writer w;
      w.BeginObject();
      w.Key("content_block");
      w.BeginObject();
      w.Key("id");
      w.String(id ? *id : std::string());
      w.Key("input");
      w.BeginObject();
      w.EndObject();
      w.Key("name");
      w.String(name ? *name : std::string());
      w.Key("type");
      w.String("tool_use");
      w.EndObject();
      w.Key("index");
      w.Int(open_index_);
      w.Key("type");
      w.String("content_block_start");
      w.EndObject();
      AppendEvent("content_block_start", w.str(), out);
      tool_calls_[index] = ToolCall{id ? *id : std::string(), open_index_};
    }
    const std::string* arguments = function ? function->FindString("arguments") : nullptr;
    if (!arguments || arguments->empty()) continue;
    // A block once closed cannot take more input: a late fragment of an earlier call is
    // dropped rather than sent to a block the client has already finished.
    int64_t block = tool_calls_[index].block_index;
    if (open_ != Block::kToolUse || block != open_index_) continue;
    json::Writer w;
    w.BeginObject();
    w.Key("delta");
    w.BeginObject();
    w.Key("partial_json");
    w.String(*arguments);
    w.Key("type");
    w.String("input_json_delta");
    w.EndObject();
    w.Key("index");
    w.Int(block);
    w.Key("type");
    w.String("content_block_delta");
    w.EndObject();
    AppendEvent("content_block_delta", w.str(), out);
  }
}

void OpenAIStreamTranslation::OpenBlock(Block kind, std::string& out) {
  CloseBlock(out);
  open_ = kind;
  open_index_ = next_index_++;
  if (kind != Block::kText) return;  // a tool use block's start carries the call's details
  json::Writer w;
  w.BeginObject();
  w.Key("content_block");
  w.BeginObject();
  w.Key("text");
  w.String("");
  w.Key("type");
  w.String("text");
  w.EndObject();
  w.Key("index");
  w.Int(open_index_);
  w.Key("type");
  w.String("content_block_start");
  w.EndObject();
  AppendEvent("content_block_start", w.str(), out);
}

void OpenAIStreamTranslation::CloseBlock(std::string& out) {
  if (open_ == Block::kNone) return;
  AppendEvent("content_block_stop",
              "{\"type\":\"content_block_stop\",\"index\":" + std::to_string(open_index_) + "}",
              out);
  open_ = Block::kNone;
}

void OpenAIStreamTranslation::Finish(std::string& out) {
  CloseBlock(out);
  if (!message_started_) return;
  std::string stop_reason = anthropicStopReason(!tool_calls_.empty(), finish_reason_);
  json::Writer usage;
  WriteUsage(usage, input_tokens_, output_tokens_.value_or(0));
  AppendEvent("message_delta",
              "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"" + stop_reason +
                  "\",\"stop_sequence\":null},\"usage\":" + usage.str() + "}",
              out);
  AppendEvent("message_stop", "{\"type\":\"message_stop\"}", out);
}

namespace {

// Pulls upstream lines on demand and hands out the translated events.
class TranslatingReader final : public base::Reader {
 public:
  explicit TranslatingReader(std::unique_ptr<base::Reader> upstream)
      : upstream_(std::move(upstream)), lines_(*upstream_, kStreamLineLimit) {}
  ~TranslatingReader() override { Close(); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    while (pending_.size() == taken_ && !done_) Pull();
    if (pending_.size() == taken_) {
      if (error_) return std::unexpected(*error_);
      return 0;
    }
    size_t count = std::min(n, pending_.size() - taken_);
    std::memcpy(buf, pending_.data() + taken_, count);
    taken_ += count;
    return count;
  }

  base::Status Close() override {
    done_ = true;
    if (closed_) return {};
    closed_ = true;
    return upstream_->Close();
  }

 private:
  // Reads one upstream line and appends its events; ends the translation at "[DONE]", at
  // the upstream's end and at a read error.
  void Pull() {
    pending_.clear();
    taken_ = 0;
    auto line = lines_.Next();
    if (!line) {
      error_ = line.error();
      Close();
      return;
    }
    if (!*line || translation_.Feed(**line, pending_)) Close();
  }

  std::unique_ptr<base::Reader> upstream_;
  base::LineReader lines_;
  OpenAIStreamTranslation translation_;
  std::string pending_;
  size_t taken_ = 0;
  bool done_ = false;
  bool closed_ = false;
  std::optional<base::Error> error_;
};

}  // namespace

std::unique_ptr<base::Reader> transformOpenAIStreamToAnthropic(
    std::unique_ptr<base::Reader> upstream) {
  return std::make_unique<TranslatingReader>(std::move(upstream));
}

}  // namespace tapwise::provider
