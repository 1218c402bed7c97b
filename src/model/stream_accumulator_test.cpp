#include "model/stream_accumulator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.h"

namespace tapwise::model {
namespace {

std::string Data(const std::string& json) { return "data: " + json; }

const std::vector<std::string> kStartAndText = {
    Data(R"({"type":"message_start","message":{"id":"m1","type":"message","role":"assistant",)"
         R"("model":"c","content":[],"stop_reason":null,"stop_sequence":null,)"
         R"("usage":{"input_tokens":9,"output_tokens":1}}})"),
    Data(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
    Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})"),
    Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})"),
};

json::Value Parsed(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(StreamAccumulatorTest, ACutStreamKeepsWhatCameAndSaysWhy) {
  StreamAccumulator state;
  for (const auto& line : kStartAndText) state.Observe(line);
  state.MarkCut("upstream connection reset");
  EXPECT_TRUE(state.failed());
  EXPECT_EQ(state.failure_message(), "upstream connection reset");
  ResponseLog log;
  state.FillRecord(log);
  EXPECT_EQ(log.StreamingChunks, kStartAndText);
  EXPECT_FALSE(log.Truncated);
  EXPECT_EQ(
      log.Failure,
      R"({"reason":"cut","error":{"type":"api_error","message":"upstream connection reset"}})");
  json::Value body = Parsed(log.Body);
  EXPECT_EQ(body.Find("content")->as_array()[0].Find("text")->as_string(), "Hello");
  EXPECT_EQ(body.Find("usage")->Find("input_tokens")->as_number(), 9);
}

TEST(StreamAccumulatorTest, PastItsBoundAStreamKeepsItsBeginningAndTheLaterEventsSay) {
  // 2 KiB: 1 KiB for the lines, 1 KiB for the texts.
  StreamAccumulator state(2048);
  std::vector<std::string> lines = kStartAndText;
  auto delta = [](const std::string& text) {
    return Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                text + "\"}}");
  };
  for (int i = 0; i < 40; ++i)
    lines.push_back(delta(std::string(30, static_cast<char>('a' + i % 26))));
  lines.push_back(Data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
                       R"("usage":{"output_tokens":41}})"));
  lines.push_back(Data(R"({"type":"message_stop"})"));
  for (const auto& line : lines) state.Observe(line);
  ResponseLog log;
  state.FillRecord(log);

  EXPECT_TRUE(log.Truncated);
  EXPECT_FALSE(state.failed());
  // The lines kept are the first ones, with no later (smaller) line after a gap.
  size_t kept = 0;
  ASSERT_GT(log.StreamingChunks.size(), kStartAndText.size());
  ASSERT_LT(log.StreamingChunks.size(), lines.size());
  for (size_t i = 0; i < log.StreamingChunks.size(); ++i) {
    EXPECT_EQ(log.StreamingChunks[i], lines[i]) << "line " << i;
    kept += log.StreamingChunks[i].size();
  }
  EXPECT_LE(kept, 1024u);
  // The text is the beginning of what came; the closing events still count.
  json::Value body = Parsed(log.Body);
  std::string text = body.Find("content")->as_array()[0].Find("text")->as_string();
  EXPECT_TRUE(text.starts_with("Hello" + std::string(30, 'a') + std::string(30, 'b'))) << text;
  EXPECT_LE(text.size(), 1024u);
  EXPECT_LT(text.size(), 5u + 40 * 30);
  EXPECT_EQ(body.Find("stop_reason")->as_string(), "end_turn");
  EXPECT_EQ(body.Find("usage")->Find("output_tokens")->as_number(), 41);
}

TEST(StreamAccumulatorTest, AnErrorEventIsTheFailureEvenWhenTheCutFollows) {
  StreamAccumulator state;
  for (const auto& line : kStartAndText) state.Observe(line);
  state.Observe(Data(R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"));
  state.MarkCut("stream ended after an error");
  EXPECT_EQ(state.failure_message(), "overloaded_error: busy");
  ResponseLog log;
  state.FillRecord(log);
  EXPECT_EQ(log.Failure,
            R"({"reason":"error_event","error":{"type":"overloaded_error","message":"busy"}})");
}

TEST(StreamAccumulatorTest, UnknownDeltasAndBlocksAreKeptAsTheyCame) {
  StreamAccumulator state;
  state.Observe(kStartAndText[0]);
  state.Observe(Data(R"({"type":"content_block_start","index":0,)"
                     R"("content_block":{"type":"future_block","payload":{"k":[1,2]}}})"));
  state.Observe(Data(R"({"type":"content_block_delta","index":0,)"
                     R"("delta":{"type":"future_delta","bits":"ab"}})"));
  state.Observe(Data(R"({"type":"content_block_delta","index":7,)"
                     R"("delta":{"type":"text_delta","text":"nowhere"}})"));
  state.Observe("data: not json");
  json::Value body = Parsed(state.ReassembledMessage());
  const auto& content = body.Find("content")->as_array();
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0].Find("type")->as_string(), "future_block");
  EXPECT_EQ(content[0].Find("payload")->Find("k")->as_array().size(), 2u);
  const json::Value* deltas = content[0].Find("unknown_deltas");
  ASSERT_TRUE(deltas && deltas->is_array());
  ASSERT_EQ(deltas->as_array().size(), 1u);
  EXPECT_EQ(deltas->as_array()[0].Find("bits")->as_string(), "ab");
  EXPECT_FALSE(state.failed());
}

TEST(StreamAccumulatorTest, ToolInputCutShortKeepsItsPieces) {
  StreamAccumulator state;
  state.Observe(kStartAndText[0]);
  state.Observe(Data(R"({"type":"content_block_start","index":0,"content_block":)"
                     R"({"type":"tool_use","id":"t","name":"f","input":{}}})"));
  state.Observe(Data(R"({"type":"content_block_delta","index":0,)"
                     R"("delta":{"type":"input_json_delta","partial_json":"{\"path\": \"/a"}})"));
  json::Value block = Parsed(state.ReassembledMessage()).Find("content")->as_array()[0];
  EXPECT_TRUE(block.Find("input")->is_object());
  EXPECT_EQ(block.Find("partial_json")->as_string(), "{\"path\": \"/a");
}

TEST(StreamAccumulatorTest, BeyondItsBoundItKeepsTheBeginningAndSaysSo) {
  StreamAccumulator state(4096);
  for (const auto& line : kStartAndText) state.Observe(line);
  const std::string piece(100, 'x');
  for (int i = 0; i < 200; ++i) {
    state.Observe(Data(R"({"type":"content_block_delta","index":0,)"
                       R"("delta":{"type":"text_delta","text":")" +
                       piece + "\"}}"));
  }
  ResponseLog log;
  state.FillRecord(log);
  EXPECT_TRUE(log.Truncated);
  size_t chunk_bytes = 0;
  for (const auto& c : log.StreamingChunks) chunk_bytes += c.size();
  EXPECT_LE(chunk_bytes, 2048u);
  EXPECT_EQ(log.StreamingChunks.front(), kStartAndText.front());
  std::string text = Parsed(log.Body).Find("content")->as_array()[0].Find("text")->as_string();
  EXPECT_TRUE(text.starts_with("Hello" + piece));
  EXPECT_LE(text.size(), 2048u);
}

}  // namespace
}  // namespace tapwise::model

namespace tapwise::model {
namespace {

// message_delta's usage counters replace the message's whatever their names, and its other
// top-level members go onto the message.
TEST(StreamAccumulatorTest, MessageDeltaMembersAndCountersOfAnyName) {
  StreamAccumulator state;
  for (const auto& line : kStartAndText) state.Observe(line);
  state.Observe(
      Data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
           R"("context_management":{"applied_edits":[{"type":"clear_tool_uses","cleared":2}]},)"
           R"("usage":{"output_tokens":7,"input_tokens":12,"fallback_credit":{"tokens":3},)"
           R"("cache_read_input_tokens":null}})"));
  ResponseLog log;
  state.FillRecord(log);
  json::Value body = Parsed(log.Body);
  EXPECT_EQ(*body.FindString("stop_reason"), "end_turn");
  EXPECT_EQ(Parsed(R"({"applied_edits":[{"type":"clear_tool_uses","cleared":2}]})"),
            *body.Find("context_management"));
  const json::Value* usage = body.Find("usage");
  EXPECT_EQ(usage->Find("output_tokens")->as_number(), 7);
  EXPECT_EQ(usage->Find("input_tokens")->as_number(), 12);
  EXPECT_EQ(usage->Find("fallback_credit")->Find("tokens")->as_number(), 3);
  EXPECT_EQ(usage->Find("cache_read_input_tokens"), nullptr) << "a null counter changes nothing";
}

}  // namespace
}  // namespace tapwise::model
