#include "provider/openai_stream.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/reader.h"

namespace tapwise::provider {
namespace {

// Hands out one scripted piece per read, then an optional error; records reads and Close.
class ScriptedReader final : public base::Reader {
 public:
  struct Log {
    int pieces_taken = 0;
    bool closed = false;
  };
  ScriptedReader(std::vector<std::string> pieces, Log* log, std::string error = "")
      : pieces_(pieces.begin(), pieces.end()), log_(log), error_(std::move(error)) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pieces_.empty()) {
      if (!error_.empty()) return base::Fail(error_);
      return 0;
    }
    std::string& piece = pieces_.front();
    size_t count = std::min(n, piece.size());
    piece.copy(buf, count);
    piece.erase(0, count);
    if (piece.empty()) {
      pieces_.pop_front();
      ++log_->pieces_taken;
    }
    return count;
  }
  base::Status Close() override {
    log_->closed = true;
    return {};
  }

 private:
  std::deque<std::string> pieces_;
  Log* log_;
  std::string error_;
};

std::string Data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

std::string Event(std::string_view type, std::string_view json) {
  return "event: " + std::string(type) + "\ndata: " + std::string(json) + "\n\n";
}

std::string Chunk(std::string_view delta, std::string_view finish = "null") {
  return Data(R"({"id":"chatcmpl-9","object":"chat.completion.chunk","model":"gpt-4o",)"
              R"("choices":[{"index":0,"delta":)" +
              std::string(delta) + R"(,"finish_reason":)" + std::string(finish) + "}]}");
}

const std::string kMessageStart =
    Event("message_start",
          R"({"message":{"content":[],"id":"chatcmpl-9","model":"gpt-4o","role":"assistant",)"
          R"("stop_reason":null,"stop_sequence":null,"type":"message","usage":{}},)"
          R"("type":"message_start"})");

std::string TextStart(int index) {
  return Event("content_block_start", R"({"content_block":{"text":"","type":"text"},"index":)" +
                                          std::to_string(index) +
                                          R"(,"type":"content_block_start"})");
}
std::string TextDelta(int index, std::string_view text) {
  return Event("content_block_delta",
               R"({"delta":{"text":")" + std::string(text) + R"(","type":"text_delta"},"index":)" +
                   std::to_string(index) + R"(,"type":"content_block_delta"})");
}
std::string ToolStart(int index, std::string_view id, std::string_view name) {
  return Event("content_block_start",
               R"({"content_block":{"id":")" + std::string(id) + R"(","input":{},"name":")" +
                   std::string(name) + R"(","type":"tool_use"},"index":)" + std::to_string(index) +
                   R"(,"type":"content_block_start"})");
}
std::string JsonDelta(int index, std::string_view partial_json_literal) {
  return Event("content_block_delta",
               R"({"delta":{"partial_json":)" + std::string(partial_json_literal) +
                   R"(,"type":"input_json_delta"},"index":)" + std::to_string(index) +
                   R"(,"type":"content_block_delta"})");
}
std::string BlockStop(int index) {
  return Event("content_block_stop",
               R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}");
}
std::string Closing(std::string_view stop_reason, std::string_view usage) {
  return Event("message_delta",
               R"({"type":"message_delta","delta":{"stop_reason":")" + std::string(stop_reason) +
                   R"(","stop_sequence":null},"usage":)" + std::string(usage) + "}") +
         Event("message_stop", R"({"type":"message_stop"})");
}

struct Outcome {
  std::string events;
  std::string error;  // read error at the end, if any
  ScriptedReader::Log log;
};

Outcome Translate(std::vector<std::string> pieces, std::string upstream_error = "") {
  Outcome out;
  auto reader = transformOpenAIStreamToAnthropic(
      std::make_unique<ScriptedReader>(std::move(pieces), &out.log, upstream_error));
  std::string partial;
  auto all = base::ReadAll(*reader, &partial);
  if (all) {
    out.events = *all;
  } else {
    out.events = partial;
    out.error = all.error().message();
  }
  EXPECT_TRUE(reader->Close());
  return out;
}

TEST(OpenAIStreamTest, TextStreamWithRoleChunkAndTrailingUsageChunk) {
  Outcome out = Translate({
      ": keep-alive comment\n\n",
      Chunk(R"({"role":"assistant","content":""})"),
      Chunk(R"({"content":"Hel"})"),
      Chunk(R"({"content":"lo <b>"})"),
      Chunk("{}", R"("stop")"),
      Data(R"({"id":"chatcmpl-9","choices":[],"usage":{"prompt_tokens":10,)"
           R"("completion_tokens":2,"total_tokens":12}})"),
      "data: [DONE]\n\n",
  });
  EXPECT_EQ(out.events,
            kMessageStart + TextStart(0) + TextDelta(0, "Hel") +
                TextDelta(0, R"(lo \u003cb\u003e)") +
                Event("message_delta", R"({"delta":{},"type":"message_delta",)"
                                       R"("usage":{"input_tokens":10,"output_tokens":2}})") +
                BlockStop(0) + Closing("end_turn", R"({"input_tokens":10,"output_tokens":2})"));
  EXPECT_EQ(out.error, "");
  EXPECT_TRUE(out.log.closed);
}

TEST(OpenAIStreamTest, SkippedLinesAndEarlyDone) {
  // No chunk before "[DONE]": nothing at all; lines after it are not read.
  Outcome done_first = Translate({
      "event: ping\n",
      "data:" + Chunk(R"({"content":"no blank"})").substr(6),
      "data: not json\n\n",
      "data: [1,2]\n\n",
      "data: [DONE]\n\n",
      Chunk(R"({"content":"x"})"),
  });
  EXPECT_EQ(done_first.events, "");
  EXPECT_EQ(done_first.log.pieces_taken, 5);
  EXPECT_TRUE(done_first.log.closed);
}

TEST(OpenAIStreamTest, UpstreamEndWithoutDoneGivesNoClosingEvents) {
  Outcome out = Translate({Chunk(R"({"role":"assistant"})"), Chunk(R"({"content":"Hi"})")});
  EXPECT_EQ(out.events, kMessageStart + TextStart(0) + TextDelta(0, "Hi"));
  EXPECT_EQ(out.error, "");
  EXPECT_TRUE(out.log.closed);
}

TEST(OpenAIStreamTest, UpstreamReadErrorEndsTheStreamWithThatError) {
  Outcome out = Translate({Chunk(R"({"content":"Hi"})")}, "connection reset by peer");
  EXPECT_EQ(out.events, kMessageStart + TextStart(0) + TextDelta(0, "Hi"));
  EXPECT_EQ(out.error, "connection reset by peer");
  EXPECT_TRUE(out.log.closed);
}

TEST(OpenAIStreamTest, OverLongLineStopsWithoutClosingEvents) {
  struct Case {
    size_t text_size;
    bool fits;
  };
  // The line is "data: " plus the chunk's JSON; pad the text so the line hits the limit.
  const std::string head = Chunk(R"({"content":")");
  const size_t overhead = head.size() - 2 + std::string(R"("})").size();  // without "\n\n"
  const Case cases[] = {
      {kStreamLineLimit - 1 - overhead, true},  // 65,535 bytes and its line feed
      {kStreamLineLimit - overhead, false},     // 65,536 bytes
  };
  for (const Case& c : cases) {
    std::string text(c.text_size, 'a');
    Outcome out = Translate(
        {Chunk(R"({"content":"x"})"), Chunk(R"({"content":")" + text + "\"}"), "data: [DONE]\n\n"});
    if (c.fits) {
      EXPECT_EQ(out.error, "");
      EXPECT_NE(out.events.find("message_stop"), std::string::npos);
    } else {
      EXPECT_EQ(out.events, kMessageStart + TextStart(0) + TextDelta(0, "x"));
      EXPECT_EQ(out.error, "bufio.Scanner: token too long");
    }
    EXPECT_TRUE(out.log.closed);
  }
}

TEST(OpenAIStreamTest, ClosingEventCarriesStopReasonAndLastUsage) {
  struct Case {
    std::string name;
    std::vector<std::string> tail;  // after a role chunk and one text chunk
    std::string closing_usage;
    std::string stop_reason;
  };
  const Case cases[] = {
      {"no usage reported", {Chunk("{}", R"("stop")")}, R"({"output_tokens":0})", "end_turn"},
      {"length", {Chunk("{}", R"("length")")}, R"({"output_tokens":0})", "max_tokens"},
      {"truncated counts, last wins",
       {Data(R"({"choices":[],"usage":{"completion_tokens":1}})"),
        Data(R"({"choices":[],"usage":{"completion_tokens":4.9}})")},
       R"({"output_tokens":4})",
       "end_turn"},
      {"prompt only",
       {Data(R"({"usage":{"prompt_tokens":10.9}})")},
       R"({"input_tokens":10,"output_tokens":0})",
       "end_turn"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> pieces = {Chunk(R"({"role":"assistant"})"),
                                       Chunk(R"({"content":"a"})")};
    pieces.insert(pieces.end(), c.tail.begin(), c.tail.end());
    pieces.push_back("data: [DONE]\n\n");
    Outcome out = Translate(pieces);
    std::string want_end = BlockStop(0) + Closing(c.stop_reason, c.closing_usage);
    ASSERT_GE(out.events.size(), want_end.size()) << c.name;
    EXPECT_EQ(out.events.substr(out.events.size() - want_end.size()), want_end) << c.name;
  }
}

TEST(OpenAIStreamTest, TextThenToolCall) {
  Outcome out = Translate({
      Chunk(R"({"role":"assistant","content":"Checking."})"),
      Chunk(R"({"tool_calls":[{"index":0,"id":"call_a","type":"function",)"
            R"("function":{"name":"get_weather","arguments":""}}]})"),
      Chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]})"),
      Chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"Paris\"}"}}]})"),
      Chunk("{}", R"("tool_calls")"),
      "data: [DONE]\n\n",
  });
  EXPECT_EQ(out.events, kMessageStart + TextStart(0) + TextDelta(0, "Checking.") + BlockStop(0) +
                            ToolStart(1, "call_a", "get_weather") +
                            JsonDelta(1, R"("{\"city\":")") + JsonDelta(1, R"("\"Paris\"}")") +
                            BlockStop(1) + Closing("tool_use", R"({"output_tokens":0})"));
}

TEST(OpenAIStreamTest, ParallelToolCallsThenText) {
  // Two calls in one chunk, arguments in one piece each; a second call reusing index 0 with
  // a new id (as some compatible servers send them) also opens a block; text afterwards
  // opens a fresh text block. Tool use wins over the finish reason "stop".
  Outcome out = Translate({
      Chunk(R"({"role":"assistant","tool_calls":[)"
            R"({"index":0,"id":"c1","function":{"name":"a","arguments":"{\"x\":1}"}},)"
            R"({"index":1,"id":"c2","function":{"name":"b","arguments":"{}"}}]})"),
      Chunk(R"({"tool_calls":[{"index":0,"id":"c3","function":{"name":"c","arguments":"{}"}}]})"),
      Chunk(R"({"content":"done"})", R"("stop")"),
      "data: [DONE]\n\n",
  });
  EXPECT_EQ(out.events, kMessageStart + ToolStart(0, "c1", "a") + JsonDelta(0, R"("{\"x\":1}")") +
                            BlockStop(0) + ToolStart(1, "c2", "b") + JsonDelta(1, R"("{}")") +
                            BlockStop(1) + ToolStart(2, "c3", "c") + JsonDelta(2, R"("{}")") +
                            BlockStop(2) + TextStart(3) + TextDelta(3, "done") + BlockStop(3) +
                            Closing("tool_use", R"({"output_tokens":0})"));
}

TEST(OpenAIStreamTest, EventsLeaveAsSoonAsTheirChunkArrives) {
  ScriptedReader::Log log;
  auto reader = transformOpenAIStreamToAnthropic(std::make_unique<ScriptedReader>(
      std::vector<std::string>{Chunk(R"({"role":"assistant"})"), Chunk(R"({"content":"Hi"})"),
                               "data: [DONE]\n\n"},
      &log));
  char buf[4096];
  auto n = reader->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), kMessageStart);
  EXPECT_EQ(log.pieces_taken, 1);  // nothing read ahead of the first chunk
  EXPECT_FALSE(log.closed);

  // A reader that stops early closes the upstream.
  EXPECT_TRUE(reader->Close());
  EXPECT_TRUE(log.closed);
  auto after = reader->Read(buf, sizeof buf);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 0u);
}

}  // namespace
}  // namespace tapwise::provider
