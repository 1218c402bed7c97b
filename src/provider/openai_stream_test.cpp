/*
 * Checks the translation byte for byte. Small builders make the upstream chunks and the expected
 * events, and ScriptedReader plays the upstream. Most tests go through Translate, which reads to
 * the end and returns the events, the final read error and what happened to the upstream. The
 * custom tool call test feeds the translation directly to see its warnings, and the last test
 * reads by hand to see when events leave. The expected strings fix key order and escaping too, so
 * a change there fails these tests even if the JSON means the same.
 */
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
  // Lives outside the reader, which is handed over to the code under test and can't be asked
  // afterwards. It must outlive that reader, since Read and Close write to it.
  struct Log {
    int pieces_taken = 0;
    bool closed = false;
  };
  ScriptedReader(std::vector<std::string> pieces, Log* log, std::string error = "")
      : pieces_(pieces.begin(), pieces.end()), log_(log), error_(std::move(error)) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    // Once the script is used up, an empty `error_` gives a clean end and any other text fails
    // each further read.
    if (pieces_.empty()) {
      if (!error_.empty()) return base::Fail(error_);
      return 0;
    }
    std::string& piece = pieces_.front();
    // A piece longer than the buffer is served over several reads and counts as taken only when
    // its last byte is gone. A piece must not be empty, because its read would return 0 and look
    // like the end.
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

// `input` excludes the cached tokens, which have their own count. Cache creation is fixed at 0.
std::string Usage(int input, int cache_read, int output) {
  return R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":)" +
         std::to_string(cache_read) + R"(,"input_tokens":)" + std::to_string(input) +
         R"(,"output_tokens":)" + std::to_string(output) + "}";
}

// The second line feed makes a blank line, as in a real event stream, and the translation skips
// it.
std::string Data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

std::string Event(std::string_view type, std::string_view json) {
  return "event: " + std::string(type) + "\ndata: " + std::string(json) + "\n\n";
}

// Both arguments are raw JSON, so a finish reason needs its own quotes: R"("stop")". The default
// null means the answer is still running. The fixed id and model are the ones kMessageStart
// expects.
std::string Chunk(std::string_view delta, std::string_view finish = "null") {
  return Data(R"({"id":"chatcmpl-9","object":"chat.completion.chunk","model":"gpt-4o",)"
              R"("choices":[{"index":0,"delta":)" +
              std::string(delta) + R"(,"finish_reason":)" + std::string(finish) + "}]}");
}

// Expected once, ahead of any block. The stop reason is null and the counts are 0 because neither
// is known at that point.
const std::string kMessageStart =
    Event("message_start",
          R"({"message":{"content":[],"id":"chatcmpl-9","model":"gpt-4o","role":"assistant",)"
          R"("stop_reason":null,"stop_sequence":null,"type":"message","usage":)" +
              Usage(0, 0, 0) + R"(},"type":"message_start"})");

// In this and the next builders `index` is the Anthropic block index, which can differ from the
// upstream's tool call index.
std::string TextStart(int index) {
  return Event("content_block_start", R"({"content_block":{"text":"","type":"text"},"index":)" +
                                          std::to_string(index) +
                                          R"(,"type":"content_block_start"})");
}
// `text` is pasted in unescaped, so callers pass it the way it looks inside a JSON string.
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
// Takes the whole literal with its quotes, unlike TextDelta. The arguments are JSON carried in a
// JSON string, so {} is passed as R"("{}")".
std::string JsonDelta(int index, std::string_view partial_json_literal) {
  return Event("content_block_delta",
               R"({"delta":{"partial_json":)" + std::string(partial_json_literal) +
                   R"(,"type":"input_json_delta"},"index":)" + std::to_string(index) +
                   R"(,"type":"content_block_delta"})");
}
// "type" comes before "index" here, the reverse of the other block events, because the translation
// writes it in that order.
std::string BlockStop(int index) {
  return Event("content_block_stop",
               R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}");
}
// The two events that end a successful message. They are expected after the last block has been
// stopped.
std::string Closing(std::string_view stop_reason, std::string_view usage = Usage(0, 0, 0)) {
  return Event("message_delta", R"({"delta":{"stop_reason":")" + std::string(stop_reason) +
                                    R"(","stop_sequence":null},"type":"message_delta","usage":)" +
                                    std::string(usage) + "}") +
         Event("message_stop", R"({"type":"message_stop"})");
}
// The message is pasted in unescaped, so it must not contain quotes or backslashes.
std::string ErrorEvent(std::string_view type, std::string_view message) {
  return Event("error", R"({"type":"error","error":{"type":")" + std::string(type) +
                            R"(","message":")" + std::string(message) + R"("}})");
}

struct Outcome {
  std::string events;
  std::string error;  // read error at the end, if any
  ScriptedReader::Log log;
};

// Runs a whole stream to its end. `out` is declared before the reader because the reader writes to
// out.log through a pointer.
Outcome Translate(std::vector<std::string> pieces, std::string upstream_error = "") {
  Outcome out;
  auto reader = transformOpenAIStreamToAnthropic(
      std::make_unique<ScriptedReader>(std::move(pieces), &out.log, upstream_error));
  std::string partial;
  // A failing read would lose the events before it, so they are collected in `partial`. That is
  // how the error event can be checked together with the read error that follows it.
  auto all = base::ReadAll(*reader, &partial);
  if (all) {
    out.events = *all;
  } else {
    out.events = partial;
    out.error = all.error().message();
  }
  // The translation has already closed the upstream by now, so this also checks that closing again
  // succeeds.
  EXPECT_TRUE(reader->Close());
  return out;
}

// The role chunk yields message_start but no block, since its content is empty. The usage arrives
// after the finish reason and must still reach the closing event.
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
  EXPECT_EQ(out.events, kMessageStart + TextStart(0) + TextDelta(0, "Hel") +
                            TextDelta(0, R"(lo \u003cb\u003e)") + BlockStop(0) +
                            Closing("end_turn", Usage(10, 0, 2)));
  EXPECT_EQ(out.error, "");
  EXPECT_TRUE(out.log.closed);
}

TEST(OpenAIStreamTest, SkippedLinesAndEarlyDone) {
  // No chunk before "[DONE]": no answer, which the client learns from an error event; lines
  // after it are not read.
  Outcome done_first = Translate({
      "event: ping\n",
      "data:" + Chunk(R"({"content":"no blank"})").substr(6),
      "data: not json\n\n",
      "data: [1,2]\n\n",
      "data: [DONE]\n\n",
      Chunk(R"({"content":"x"})"),
  });
  EXPECT_EQ(done_first.events,
            ErrorEvent("api_error", "the OpenAI stream ended without an answer"));
  EXPECT_EQ(done_first.error, "the OpenAI stream ended without an answer");
  // The four skipped pieces plus "[DONE]"; the sixth stays with the upstream.
  EXPECT_EQ(done_first.log.pieces_taken, 5);
  EXPECT_TRUE(done_first.log.closed);
}

// Streams that cannot be finished end with an Anthropic error event, and the read after it
// fails with its message; streams that reached their finish reason close normally.
TEST(OpenAIStreamTest, StreamsThatCannotBeFinished) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // after a role chunk and a text chunk
    std::string upstream_error;
    std::string tail;   // events after the text delta
    std::string error;  // the final read error, "" for a clean end
  };
  // Text block 0 is still open here. The error cases expect no stop event for it, while the clean
  // end does.
  const std::string begun = kMessageStart + TextStart(0) + TextDelta(0, "Hi");
  // In the rate limit case the type is only "tokens" and the code says "rate_limit_exceeded", yet
  // rate_limit_error is expected. The first case also puts a chunk and "[DONE]" after the error,
  // neither of which may leave a trace.
  const Case cases[] = {
      {"in-stream error object",
       {Data(R"({"error":{"message":"The server had an error while processing your request.",)"
             R"("type":"server_error","code":null}})"),
        Chunk(R"({"content":"never"})"), "data: [DONE]\n\n"},
       "",
       ErrorEvent("api_error", "The server had an error while processing your request."),
       "The server had an error while processing your request."},
      {"in-stream rate limit",
       {Data(
           R"({"error":{"message":"Rate limit reached","type":"tokens","code":"rate_limit_exceeded"}})")},
       "",
       ErrorEvent("rate_limit_error", "Rate limit reached"),
       "Rate limit reached"},
      {"upstream ends before a finish reason",
       {},
       "",
       ErrorEvent("api_error", "the OpenAI stream ended before the answer was complete"),
       "the OpenAI stream ended before the answer was complete"},
      {"upstream read error",
       {},
       "connection reset by peer",
       ErrorEvent("api_error", "the OpenAI stream failed: connection reset by peer"),
       "the OpenAI stream failed: connection reset by peer"},
      {"upstream ends after the finish reason, without [DONE]",
       {Chunk("{}", R"("stop")")},
       "",
       BlockStop(0) + Closing("end_turn"),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pieces = {Chunk(R"({"role":"assistant"})"),
                                       Chunk(R"({"content":"Hi"})")};
    pieces.insert(pieces.end(), c.pieces.begin(), c.pieces.end());
    Outcome out = Translate(pieces, c.upstream_error);
    EXPECT_EQ(out.events, begun + c.tail);
    EXPECT_EQ(out.error, c.error);
    // Holds for every case: the upstream is closed after a failure just as after a clean end.
    EXPECT_TRUE(out.log.closed);
  }
}

TEST(OpenAIStreamTest, LongLines) {
  // An 80 KB tool call in one chunk arrives whole.
  std::string big(80 * 1024, 'x');
  // Id, name and arguments come in a single fragment, which must give both a start event and a
  // delta.
  Outcome whole = Translate({
      Chunk(R"({"role":"assistant","tool_calls":[{"index":0,"id":"call_big","type":"function",)"
            R"("function":{"name":"write","arguments":"{\"text\":\")" +
            big + R"(\"}"}}]})"),
      Chunk("{}", R"("tool_calls")"),
      "data: [DONE]\n\n",
  });
  EXPECT_EQ(whole.error, "");
  EXPECT_EQ(whole.events, kMessageStart + ToolStart(0, "call_big", "write") +
                              JsonDelta(0, R"("{\"text\":\")" + big + R"(\"}")") + BlockStop(0) +
                              Closing("tool_use"));

  // A line beyond the limit ends the stream with an error event.
  std::string line = "data: " + std::string(kStreamLineLimit, 'a') + "\n";
  // The long line is the 6 bytes of "data: ", the limit itself and a line feed, so 7 bytes too
  // many. The "[DONE]" behind it must not turn the failure into a clean end.
  Outcome over = Translate({Chunk(R"({"content":"x"})"), line, "data: [DONE]\n\n"});
  // The text sent before the long line is kept. The cause is the line reader's own message, so
  // rewording it there changes this expectation.
  EXPECT_EQ(over.events,
            kMessageStart + TextStart(0) + TextDelta(0, "x") +
                ErrorEvent("api_error", "the OpenAI stream failed: bufio.Scanner: token too long"));
  EXPECT_EQ(over.error, "the OpenAI stream failed: bufio.Scanner: token too long");
  EXPECT_TRUE(over.log.closed);
}

TEST(OpenAIStreamTest, ClosingEventCarriesStopReasonAndUsage) {
  struct Case {
    std::string name;
    std::vector<std::string> tail;  // after a role chunk and one text chunk
    std::string closing_usage;
    std::string stop_reason;
  };
  // In the truncation case 4.9 becomes 4 and replaces the earlier 1 instead of adding to it. In
  // the cached case 1536 of the 2048 prompt tokens were cached, which leaves 2048 - 1536 = 512 as
  // input.
  const Case cases[] = {
      {"no usage reported", {Chunk("{}", R"("stop")")}, Usage(0, 0, 0), "end_turn"},
      {"length", {Chunk("{}", R"("length")")}, Usage(0, 0, 0), "max_tokens"},
      {"content_filter", {Chunk("{}", R"("content_filter")")}, Usage(0, 0, 0), "refusal"},
      {"truncated counts, last wins",
       {Chunk("{}", R"("stop")"), Data(R"({"choices":[],"usage":{"completion_tokens":1}})"),
        Data(R"({"choices":[],"usage":{"completion_tokens":4.9}})")},
       Usage(0, 0, 4),
       "end_turn"},
      {"cached prompt tokens",
       {Chunk("{}", R"("stop")"),
        Data(R"({"choices":[],"usage":{"prompt_tokens":2048,"completion_tokens":12,)"
             R"("prompt_tokens_details":{"cached_tokens":1536}}})")},
       Usage(512, 1536, 12),
       "end_turn"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> pieces = {Chunk(R"({"role":"assistant"})"),
                                       Chunk(R"({"content":"a"})")};
    pieces.insert(pieces.end(), c.tail.begin(), c.tail.end());
    pieces.push_back("data: [DONE]\n\n");
    Outcome out = Translate(pieces);
    std::string want_end = BlockStop(0) + Closing(c.stop_reason, c.closing_usage);
    // Guards the subtraction below: with fewer events than expected the unsigned result would wrap
    // and substr would throw.
    ASSERT_GE(out.events.size(), want_end.size()) << c.name;
    EXPECT_EQ(out.events.substr(out.events.size() - want_end.size()), want_end) << c.name;
  }
}

// Null content and an empty refusal open no block. The upstream finishes with "stop", so the stop
// reason "refusal" can come only from the refusal text.
TEST(OpenAIStreamTest, RefusalBecomesTextWithStopReasonRefusal) {
  Outcome out = Translate({
      Chunk(R"({"role":"assistant","content":null,"refusal":""})"),
      Chunk(R"({"refusal":"I can't "})"),
      Chunk(R"({"refusal":"help with that."})"),
      Chunk("{}", R"("stop")"),
      "data: [DONE]\n\n",
  });
  EXPECT_EQ(out.events, kMessageStart + TextStart(0) + TextDelta(0, "I can't ") +
                            TextDelta(0, "help with that.") + BlockStop(0) + Closing("refusal"));
}

TEST(OpenAIStreamTest, CustomToolCallsAreDroppedWithAWarning) {
  // Used without the reader, which would send the warnings to the log where the test can't count
  // them.
  OpenAIStreamTranslation translation;
  std::string out;
  for (std::string line : {
           Chunk(R"({"role":"assistant","tool_calls":[{"index":0,"id":"ct","type":"custom",)"
                 R"("custom":{"name":"grammar","input":""}}]})"),
           Chunk(R"({"tool_calls":[{"index":0,"custom":{"input":"abc"}}]})"),
           Chunk(R"({"tool_calls":[{"index":1,"id":"cf","type":"function",)"
                 R"("function":{"name":"f","arguments":"{}"}}]})"),
           Chunk("{}", R"("tool_calls")"),
           std::string("data: [DONE]\n"),
       }) {
    // Feed expects a line without its end, so the line feeds that Chunk appends are cut off.
    line.erase(line.find_last_not_of('\n') + 1);
    translation.Feed(line, out);
  }
  // The dropped call uses up no block index: the function call has upstream index 1 but opens
  // block 0.
  EXPECT_EQ(out, kMessageStart + ToolStart(0, "cf", "f") + JsonDelta(0, R"("{}")") + BlockStop(0) +
                     Closing("tool_use"));
  // The dropped call came in two fragments, but only its start is reported.
  EXPECT_EQ(translation.TakeWarnings().size(), 1u);

  // With every call dropped there is nothing to run: the turn ends.
  OpenAIStreamTranslation only_custom;
  out.clear();
  for (std::string line :
       {Chunk(R"({"tool_calls":[{"index":0,"id":"ct","type":"custom","custom":{"name":"g"}}]})"),
        Chunk("{}", R"("tool_calls")"), std::string("data: [DONE]\n")}) {
    line.erase(line.find_last_not_of('\n') + 1);
    only_custom.Feed(line, out);
  }
  // A message without blocks, closed with "end_turn" although the upstream said "tool_calls". A
  // client told "tool_use" would look for a call that isn't there.
  EXPECT_EQ(out, kMessageStart + Closing("end_turn"));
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
  // The call has upstream index 0 but block index 1, because the text took block 0 and is stopped
  // first. Its empty first arguments give no delta. The two later fragments pass through unchanged
  // and form valid JSON only when joined: {"city": and then "Paris"}.
  EXPECT_EQ(out.events, kMessageStart + TextStart(0) + TextDelta(0, "Checking.") + BlockStop(0) +
                            ToolStart(1, "call_a", "get_weather") +
                            JsonDelta(1, R"("{\"city\":")") + JsonDelta(1, R"("\"Paris\"}")") +
                            BlockStop(1) + Closing("tool_use"));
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
  // Blocks count up in order of appearance: upstream indexes 0, 1 and 0 again become blocks 0, 1
  // and 2, and the text becomes block 3.
  EXPECT_EQ(out.events, kMessageStart + ToolStart(0, "c1", "a") + JsonDelta(0, R"("{\"x\":1}")") +
                            BlockStop(0) + ToolStart(1, "c2", "b") + JsonDelta(1, R"("{}")") +
                            BlockStop(1) + ToolStart(2, "c3", "c") + JsonDelta(2, R"("{}")") +
                            BlockStop(2) + TextStart(3) + TextDelta(3, "done") + BlockStop(3) +
                            Closing("tool_use"));
}

TEST(OpenAIStreamTest, EventsLeaveAsSoonAsTheirChunkArrives) {
  ScriptedReader::Log log;
  auto reader = transformOpenAIStreamToAnthropic(std::make_unique<ScriptedReader>(
      std::vector<std::string>{Chunk(R"({"role":"assistant"})"), Chunk(R"({"content":"Hi"})"),
                               "data: [DONE]\n\n"},
      &log));
  // Large enough for the whole first event, so a single read returns all of it.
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
  // Reading after Close gives a clean end, not an error, even though the answer was cut off and
  // two pieces were never read.
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 0u);
}

}  // namespace
}  // namespace tapwise::provider
