/*
 * Translates an OpenAI event stream into Anthropic stream events while the client reads it.
 * TranslatingReader pulls one upstream line at a time and gives it to OpenAIStreamTranslation,
 * whose Feed opens the message once and passes text and tool call fragments on as block deltas. At
 * most one content block is open at a time; open_, open_index_ and next_index_ track it, and
 * OpenBlock and CloseBlock keep the start and stop events paired. The finish reason and token
 * counts are held back until Finish, because they can arrive after the last text.
 */
#include "provider/openai_stream.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "base/line_reader.h"
#include "base/logger.h"
#include "json/parse.h"
#include "json/writer.h"
#include "provider/openai_errors.h"

namespace tapwise::provider {
namespace {

// `data` must be a single line: a raw line break would end the data field early. The empty line at
// the end is what makes the client dispatch the event.
void AppendEvent(std::string_view type, std::string_view data, std::string& out) {
  out += "event: ";
  out += type;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
}

// Returns a reference into `object` or to a shared null, with no copy; the caller must not keep it
// beyond the life of `object`.
const json::Value& MemberOrNull(const json::Value& object, std::string_view key) {
  static const json::Value kNull;
  const json::Value* v = object.Find(key);
  return v ? *v : kNull;
}

// The first choice, or nullptr when the chunk has none of that shape.
const json::Value* FirstChoice(const json::Value& chunk) {
  const json::Value* choices = chunk.Find("choices");
  if (!choices || !choices->is_array() || choices->as_array().empty()) return nullptr;
  const json::Value& first = choices->as_array().front();
  return first.is_object() ? &first : nullptr;
}

// {"content_block":<block>,"index":i,"type":"content_block_start"} with the block written
// by `block`.
template <class WriteBlock>
std::string BlockStart(int64_t index, WriteBlock block) {
  // `block` has to write exactly one JSON value, as it fills the place after a key.
  json::Writer w;
  w.BeginObject();
  w.Key("content_block");
  block(w);
  w.Key("index");
  w.Int(index);
  w.Key("type");
  w.String("content_block_start");
  w.EndObject();
  return w.Take();
}

// {"delta":{<key>:<text>,"type":<type>},"index":i,"type":"content_block_delta"}
std::string BlockDelta(int64_t index, std::string_view key, std::string_view text,
                       std::string_view type) {
  // `key` and `type` belong together: "text" goes with "text_delta", "partial_json" with
  // "input_json_delta".
  json::Writer w;
  w.BeginObject();
  w.Key("delta");
  w.BeginObject();
  w.Key(key);
  w.String(text);
  w.Key("type");
  w.String(type);
  w.EndObject();
  w.Key("index");
  w.Int(index);
  w.Key("type");
  w.String("content_block_delta");
  w.EndObject();
  return w.Take();
}

}  // namespace

OpenAIStreamTranslation::State OpenAIStreamTranslation::Feed(std::string_view line,
                                                             std::string& out) {
  constexpr std::string_view kPrefix = "data: ";
  // Blank separator lines, comments and other event fields carry nothing to translate.
  if (!line.starts_with(kPrefix)) return State::kRunning;
  std::string_view payload = line.substr(kPrefix.size());
  if (payload == "[DONE]") return Finish(out);
  auto chunk = json::Parse(payload);
  // A chunk that cannot be parsed is skipped and the stream goes on.
  if (!chunk || !chunk->is_object()) return State::kRunning;

  const json::Value* error = chunk->Find("error");
  // Tested before anything else in the chunk, so no content is sent from a chunk that reports an
  // error. An "error" of null is no error.
  if (error && !error->is_null()) {
    return Error(AnthropicErrorTypeForOpenAI(*error),
                 OpenAIErrorMessage(*error, "OpenAI reported an error: " + json::Encode(*error)),
                 out);
  }
  // Read independently of the choices: the chunk that carries the requested usage has an empty
  // "choices" array and would otherwise be passed over.
  const json::Value* usage = chunk->Find("usage");
  if (usage && usage->is_object()) ReadOpenAIUsage(*usage, usage_);
  if (const json::Value* choice = FirstChoice(*chunk)) {
    // Only remembered here. Ending the message now would lose a usage chunk that follows the
    // finish reason.
    if (const std::string* reason = choice->FindString("finish_reason")) finish_reason_ = *reason;
    const json::Value* delta = choice->Find("delta");
    if (delta && delta->is_object()) {
      // The message_start event has to come before any block event. Start does nothing after the
      // first time, so calling it for each delta is fine, and even an empty delta opens the
      // message.
      Start(*chunk, out);
      Delta(*delta, out);
    }
  }
  return State::kRunning;
}

OpenAIStreamTranslation::State OpenAIStreamTranslation::End(std::string& out) {
  // Some servers close the stream without "[DONE]". A finish reason seen earlier shows that the
  // answer was complete; without one it was cut short and is reported as an error.
  if (!finish_reason_.empty()) return Finish(out);
  return Error("api_error", "the OpenAI stream ended before the answer was complete", out);
}

OpenAIStreamTranslation::State OpenAIStreamTranslation::Fail(std::string_view cause,
                                                             std::string& out) {
  // A read failure is an error even when a finish reason has already arrived, unlike a plain end
  // of the stream.
  return Error("api_error", "the OpenAI stream failed: " + std::string(cause), out);
}

void OpenAIStreamTranslation::Start(const json::Value& chunk, std::string& out) {
  if (message_started_) return;
  json::Writer w;
  w.BeginObject();
  w.Key("message");
  w.BeginObject();
  w.Key("content");
  w.BeginArray();
  w.EndArray();
  w.Key("id");
  w.Write(MemberOrNull(chunk, "id"));
  w.Key("model");
  w.Write(MemberOrNull(chunk, "model"));
  w.Key("role");
  w.String("assistant");
  w.Key("stop_reason");
  w.Null();
  w.Key("stop_sequence");
  w.Null();
  w.Key("type");
  w.String("message");
  w.Key("usage");
  // No counts are known yet, so zeros go out here and the collected ones follow in message_delta.
  WriteAnthropicUsage(w, TokenUsage{});
  w.EndObject();
  w.Key("type");
  w.String("message_start");
  w.EndObject();
  AppendEvent("message_start", w.str(), out);
  message_started_ = true;
}

void OpenAIStreamTranslation::Delta(const json::Value& delta, std::string& out) {
  const std::string* text = delta.FindString("content");
  if (text && !text->empty()) Text(*text, out);
  const std::string* refusal = delta.FindString("refusal");
  if (refusal && !refusal->empty()) {
    // Stays set for the rest of the stream, so that Finish reports "refusal" whatever finish
    // reason arrives.
    refused_ = true;
    Text(*refusal, out);
  }
  const json::Value* calls = delta.Find("tool_calls");
  if (calls && calls->is_array()) ToolCalls(calls->as_array(), out);
}

void OpenAIStreamTranslation::Text(const std::string& text, std::string& out) {
  // Successive fragments share one block, and a refusal continues an open text block. Text after a
  // tool call opens a new one: text, call, text gives the indexes 0, 1 and 2.
  if (open_ != Block::kText) OpenBlock(Block::kText, out);
  AppendEvent("content_block_delta", BlockDelta(open_index_, "text", text, "text_delta"), out);
}

// A call's first fragment brings its id and name, while later ones usually hold just the index and
// a piece of the arguments. tool_calls_ maps that OpenAI index to the Anthropic block, whose
// number differs as soon as text came first.
void OpenAIStreamTranslation::ToolCalls(const json::Array& calls, std::string& out) {
  for (size_t i = 0; i < calls.size(); ++i) {
    const json::Value& call = calls[i];
    if (!call.is_object()) continue;
    // Some compatible servers leave out the index of a single call; its place stands in.
    int64_t index = CountMember(call, "index").value_or(static_cast<int64_t>(i));
    const std::string* id = call.FindString("id");
    const std::string* type = call.FindString("type");
    const json::Value* function = call.Find("function");
    // Custom tool calls have no Anthropic form; their later fragments are dropped too.
    auto dropped = dropped_calls_.find(index);
    if (dropped != dropped_calls_.end()) {
      // No id, or the same id, means another fragment of the dropped call. A different id means
      // that the index is being reused, so the entry is forgotten and the fragment handled as a
      // new call.
      if (!id || id->empty() || *id == dropped->second) continue;
      dropped_calls_.erase(dropped);
    }
    auto known = tool_calls_.find(index);
    // An index seen before starts a new call when it comes with a different id: index 0 with id
    // "a" and then index 0 with id "b" give two blocks. A missing or repeated id continues the
    // current call.
    bool starts = known == tool_calls_.end() || (id && !id->empty() && *id != known->second.id);
    if (starts && type && *type != "function") {
      // The id is kept so that the test above can tell later fragments of this call from a new
      // call under the same index.
      dropped_calls_[index] = id ? *id : std::string();
      warnings_.push_back("OpenAI tool call of type '" + *type +
                          "' has no Anthropic form; dropped");
      tool_calls_.erase(index);
      continue;
    }
    if (starts) {
      const std::string* name = function ? function->FindString("name") : nullptr;
      std::string call_id = id ? *id : std::string();
      // Must run before the next line, since it opens the block and so sets the open_index_ stored
      // there.
      StartToolUse(call_id, name ? *name : std::string(), out);
      tool_calls_[index] = ToolCall{call_id, open_index_};
    }
    // A first fragment comes through here too, so a call sent whole in one chunk gets its start
    // and its arguments together.
    const std::string* arguments = function ? function->FindString("arguments") : nullptr;
    if (!arguments || arguments->empty()) continue;
    // A block once closed cannot take more input: a late fragment of an earlier call is
    // dropped rather than sent to a block the client has already finished.
    int64_t block = tool_calls_[index].block_index;
    // For example, with call 0 in block 1 and call 1 in block 2, a further fragment of call 0
    // finds 1 against an open_index_ of 2 and is skipped.
    if (open_ != Block::kToolUse || block != open_index_) continue;
    AppendEvent("content_block_delta",
                BlockDelta(block, "partial_json", *arguments, "input_json_delta"), out);
  }
}

void OpenAIStreamTranslation::StartToolUse(const std::string& id, const std::string& name,
                                           std::string& out) {
  OpenBlock(Block::kToolUse, out);
  AppendEvent("content_block_start",
              BlockStart(open_index_,
                         [&](json::Writer& w) {
                           w.BeginObject();
                           w.Key("id");
                           w.String(id);
                           // The input starts as an empty object; the real one reaches the client
                           // in pieces as input_json_delta events, which it joins and parses.
                           w.Key("input");
                           w.BeginObject();
                           w.EndObject();
                           w.Key("name");
                           w.String(name);
                           w.Key("type");
                           w.String("tool_use");
                           w.EndObject();
                         }),
              out);
}

void OpenAIStreamTranslation::OpenBlock(Block kind, std::string& out) {
  // The previous block is closed first, while open_index_ still holds its number.
  CloseBlock(out);
  open_ = kind;
  // Indexes only go up, so a closed block's number is not used again.
  open_index_ = next_index_++;
  // The caller therefore has to write the start event itself before any delta, as StartToolUse
  // does.
  if (kind != Block::kText) return;  // a tool use block's start carries the call's details
  AppendEvent("content_block_start",
              BlockStart(open_index_,
                         [](json::Writer& w) {
                           w.BeginObject();
                           w.Key("text");
                           w.String("");
                           w.Key("type");
                           w.String("text");
                           w.EndObject();
                         }),
              out);
}

void OpenAIStreamTranslation::CloseBlock(std::string& out) {
  // Makes the call harmless when no block is open, as for the first block or an answer without
  // content.
  if (open_ == Block::kNone) return;
  AppendEvent("content_block_stop",
              "{\"type\":\"content_block_stop\",\"index\":" + std::to_string(open_index_) + "}",
              out);
  open_ = Block::kNone;
}

OpenAIStreamTranslation::State OpenAIStreamTranslation::Finish(std::string& out) {
  // Without a message_start there is no message to close, so even a regular "[DONE]" becomes an
  // error here.
  if (!message_started_) {
    return Error("api_error", "the OpenAI stream ended without an answer", out);
  }
  // The open block has to be stopped before message_delta, which concerns the whole message.
  CloseBlock(out);
  json::Writer w;
  w.BeginObject();
  w.Key("delta");
  w.BeginObject();
  w.Key("stop_reason");
  w.String(AnthropicStopReason(finish_reason_, !tool_calls_.empty(), refused_));
  w.Key("stop_sequence");
  w.Null();
  w.EndObject();
  w.Key("type");
  w.String("message_delta");
  w.Key("usage");
  WriteAnthropicUsage(w, usage_);
  w.EndObject();
  AppendEvent("message_delta", w.str(), out);
  AppendEvent("message_stop", "{\"type\":\"message_stop\"}", out);
  return State::kDone;
}

OpenAIStreamTranslation::State OpenAIStreamTranslation::Error(std::string_view type,
                                                              std::string message,
                                                              std::string& out) {
  // The event is built before `message` is moved into failure_, from where the reader takes it for
  // its own error.
  AppendEvent("error", AnthropicErrorJson(type, message), out);
  failure_ = std::move(message);
  return State::kFailed;
}

namespace {

// Pulls upstream lines on demand and hands out the translated events.
class TranslatingReader final : public base::Reader {
 public:
  explicit TranslatingReader(std::unique_ptr<base::Reader> upstream)
      : upstream_(std::move(upstream)), lines_(*upstream_, kStreamLineLimit) {}
  ~TranslatingReader() override { Close(); }

  // Zero means the end of the stream, so Read keeps pulling while lines give no events. An error
  // is returned once the pending bytes are used up, which lets the client receive the translated
  // error event first.
  base::Result<size_t> Read(char* buf, size_t n) override {
    while (pending_.size() == taken_ && !done_) Pull();
    if (pending_.size() == taken_) {
      if (error_) return std::unexpected(*error_);
      return 0;
    }
    // An event may be larger than the buffer: 200 bytes read with n = 64 come out as 64, 64, 64
    // and 8, with taken_ marking the place.
    size_t count = std::min(n, pending_.size() - taken_);
    std::memcpy(buf, pending_.data() + taken_, count);
    taken_ += count;
    return count;
  }

  base::Status Close() override {
    // done_ stops further pulls, and closed_ makes sure upstream is closed once, although Pull,
    // the owner and the destructor may all call this.
    done_ = true;
    if (closed_) return {};
    closed_ = true;
    return upstream_->Close();
  }

 private:
  using State = OpenAIStreamTranslation::State;

  // Reads one upstream line and appends its events; ends the translation when the stream
  // is done or failed.
  void Pull() {
    // Discarding the buffer loses nothing, because Read calls Pull only after everything in it was
    // taken.
    pending_.clear();
    taken_ = 0;
    // The result has two layers: a failed result is a read error, and an empty value inside a good
    // one is the end of the stream.
    auto line = lines_.Next();
    State state;
    if (!line) {
      state = translation_.Fail(line.error().message(), pending_);
    } else if (!*line) {
      state = translation_.End(pending_);
    } else {
      state = translation_.Feed(**line, pending_);
    }
    // Warnings are taken after each line, before the end of the stream is looked at, so those of
    // the last line are logged too.
    for (const std::string& warning : translation_.TakeWarnings()) {
      base::Logger::Standard().Log("⚠️ " + warning);
    }
    if (state == State::kRunning) return;
    if (state == State::kFailed) error_ = base::Error(translation_.failure());
    // Releases upstream as soon as the translation ends. The last events stay in pending_ and Read
    // still hands them out.
    Close();
  }

  // Has to be declared before lines_, which is built on *upstream_: members are initialised in
  // declaration order and destroyed in reverse.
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

// Takes ownership of `upstream`. The translation advances only as the returned reader is read, so
// a slow client also slows the reading from OpenAI.
std::unique_ptr<base::Reader> transformOpenAIStreamToAnthropic(
    std::unique_ptr<base::Reader> upstream) {
  return std::make_unique<TranslatingReader>(std::move(upstream));
}

}  // namespace tapwise::provider
