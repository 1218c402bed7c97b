// Translation of an OpenAI Chat Completions event stream into an Anthropic Messages event
// stream, as a pull stream: every read pulls upstream lines until it has events to hand out,
// so each event leaves as soon as the upstream chunk behind it has arrived.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/reader.h"
#include "json/value.h"
#include "provider/openai_response.h"

namespace tapwise::provider {

// Longest upstream line, line feed included: a whole tool call can arrive in one chunk.
inline constexpr size_t kStreamLineLimit = 64 * 1024 * 1024;

// The translation state of one stream, fed one upstream line at a time. Each event is
// written as "event: <type>\n" and "data: <json>\n\n". Text and refusals go into text
// blocks, function calls into tool use blocks, at block indexes counted from 0 in order of
// appearance. The closing events carry the stop reason and the whole usage (counts 0 when
// the upstream reported none). A stream that cannot be finished (an in-stream error object,
// an upstream failure, an end before any finish reason) gets an Anthropic "error" event in
// their place.
class OpenAIStreamTranslation {
 public:
  enum class State { kRunning, kDone, kFailed };

  // Appends the events for one line (without its line end) to `out`. kDone after
  // "data: [DONE]", kFailed after an error object; later lines must not be fed then.
  State Feed(std::string_view line, std::string& out);
  // The upstream ended without "[DONE]": the closing events when a finish reason came,
  // otherwise the error event.
  State End(std::string& out);
  // The upstream failed (read error, over-long line): the error event with `cause`.
  State Fail(std::string_view cause, std::string& out);

  // The message of the error event, once the state is kFailed.
  const std::string& failure() const { return failure_; }
  // What could not be translated (tool calls of other kinds), one log line each.
  std::vector<std::string> TakeWarnings() { return std::move(warnings_); }

 private:
  enum class Block { kNone, kText, kToolUse };
  struct ToolCall {
    std::string id;
    int64_t block_index = 0;
  };

  void Start(const json::Value& chunk, std::string& out);
  void Delta(const json::Value& delta, std::string& out);
  void Text(const std::string& text, std::string& out);
  void ToolCalls(const json::Array& calls, std::string& out);
  void StartToolUse(const std::string& id, const std::string& name, std::string& out);
  void OpenBlock(Block kind, std::string& out);
  void CloseBlock(std::string& out);
  State Finish(std::string& out);
  State Error(std::string_view type, std::string message, std::string& out);

  bool message_started_ = false;
  bool refused_ = false;
  Block open_ = Block::kNone;
  int64_t open_index_ = -1;
  int64_t next_index_ = 0;
  std::map<int64_t, ToolCall> tool_calls_;        // by the upstream's tool call index
  std::map<int64_t, std::string> dropped_calls_;  // calls that are no function calls: index → id
  std::string finish_reason_;
  TokenUsage usage_;
  std::string failure_;
  std::vector<std::string> warnings_;
};

// Wraps an upstream OpenAI event stream. Reading yields the Anthropic events; the stream
// ends after the closing events of "[DONE]" (the rest of the upstream is not read). A
// stream that cannot be finished (see OpenAIStreamTranslation) yields its error event, and
// the read after it fails with the event's message. Warnings of the translation go to the
// standard log. The upstream body is closed when the translation ends and by Close(), which
// also ends a stream that is still running.
std::unique_ptr<base::Reader> transformOpenAIStreamToAnthropic(
    std::unique_ptr<base::Reader> upstream);

}  // namespace tapwise::provider
