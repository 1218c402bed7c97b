// Translation of an OpenAI Chat Completions event stream into an Anthropic Messages event
// stream, as a pull stream: every read pulls upstream lines until it has events to hand out,
// so each event leaves as soon as the upstream chunk behind it has arrived.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/reader.h"
#include "json/value.h"

namespace tapwise::provider {

// Longest upstream line, line feed included.
inline constexpr size_t kStreamLineLimit = 64 * 1024;

// The translation state of one stream, fed one upstream line at a time. Each event is
// written as "event: <type>\n" and "data: <json>\n\n". Text goes into text blocks, tool
// calls into tool use blocks, at block indexes counted from 0 in order of appearance. The
// closing events are written once "[DONE]" arrives; without it there are none.
class OpenAIStreamTranslation {
 public:
  // Appends the events for one line (without its line end) to `out`. Returns true once
  // the line was "data: [DONE]": the stream is complete and later lines must not be fed.
  bool Feed(std::string_view line, std::string& out);

 private:
  enum class Block { kNone, kText, kToolUse };
  struct ToolCall {
    std::string id;
    int64_t block_index = 0;
  };

  void Usage(const json::Value& usage, std::string& out);
  void Delta(const json::Value& chunk, const json::Value& delta, std::string& out);
  void Text(const std::string& text, std::string& out);
  void ToolCalls(const json::Array& calls, std::string& out);
  void OpenBlock(Block kind, std::string& out);
  void CloseBlock(std::string& out);
  void Finish(std::string& out);

  bool message_started_ = false;
  Block open_ = Block::kNone;
  int64_t open_index_ = -1;
  int64_t next_index_ = 0;
  std::map<int64_t, ToolCall> tool_calls_;  // by the upstream's tool call index
  std::string finish_reason_;
  std::optional<int64_t> input_tokens_;
  std::optional<int64_t> output_tokens_;
};

// Wraps an upstream OpenAI event stream. Reading yields the Anthropic events; the stream
// ends after the closing events of "[DONE]" (the rest of the upstream is not read) or, with
// no closing events, when the upstream ends. An upstream read error or a line longer than
// kStreamLineLimit is returned as the read error once the events before it have been read.
// The upstream body is closed when the translation ends and by Close(), which also ends a
// stream that is still running.
std::unique_ptr<base::Reader> transformOpenAIStreamToAnthropic(
    std::unique_ptr<base::Reader> upstream);

}  // namespace tapwise::provider
