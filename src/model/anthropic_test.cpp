/*
 * Checks the Messages API records by decoding JSON text, looking at the fields and encoding them
 * again. Encoded results are compared as whole strings, so key order, escaping, number spelling
 * and the choice of omitted keys are all fixed by these tests. Changing the order or omission rule
 * of a field therefore shows up here as a text difference.
 */
#include "model/anthropic.h"

#include <gtest/gtest.h>

#include <limits>

namespace tapwise::model {
namespace {

// Decodes and encodes a request. A failure is returned as text, so it cannot equal the expected
// JSON and its message appears in the test output.
std::string RoundTrip(std::string_view body) {
  auto req = DecodeAnthropicRequest(body);
  if (!req) return "decode error: " + req.error().message();
  auto out = EncodeAnthropicRequest(*req);
  if (!out) return "encode error: " + out.error().message();
  return *out;
}

// Members are dropped only where a record declares its fields: metadata, top_k, a message's name,
// the ttl of a system cache marker, a tool's type. Message content, schema properties and
// tool_choice are held as general JSON, so they keep each member, such as the cache_control inside
// a content block, but come out with sorted keys.
TEST(AnthropicRequestTest, RoundTripDropsUndeclaredMembersAndNormalises) {
  const std::string body = R"({
    "model": "claude-3-5-sonnet", "max_tokens": 1024, "temperature": 0.7, "stream": true,
    "metadata": {"user_id": "u"}, "top_k": 5,
    "system": [{"type": "text", "text": "be brief", "cache_control": {"type": "ephemeral", "ttl": "5m"}, "extra": 1}],
    "messages": [
      {"role": "user", "content": "hi <there> & you", "name": "dropped"},
      {"role": "assistant", "content": [
        {"type": "text", "text": "a", "cache_control": {"type": "ephemeral"}},
        {"type": "tool_use", "id": "t1", "name": "calc", "input": {"z": 1.50, "a": [100.0, 1e21, 0.0000001, 9007199254740993]}}
      ]},
      {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t1", "content": "ok"}]}
    ],
    "tools": [{"name": "calc", "description": "adds", "type": "custom", "cache_control": {"type": "ephemeral"},
               "input_schema": {"type": "object", "$schema": "x", "additionalProperties": false,
                                "properties": {"b": {"type": "number"}, "a": {"type": "string", "enum": ["x"]}},
                                "required": ["a"]}}],
    "tool_choice": {"type": "tool", "name": "calc"}
  })";
  EXPECT_EQ(
      RoundTrip(body),
      R"({"model":"claude-3-5-sonnet","messages":[)"
      R"({"role":"user","content":"hi \u003cthere\u003e \u0026 you"},)"
      R"({"role":"assistant","content":[{"cache_control":{"type":"ephemeral"},"text":"a","type":"text"},)"
      R"({"id":"t1","input":{"a":[100.0,1e21,0.0000001,9007199254740993],"z":1.50},"name":"calc","type":"tool_use"}]},)"
      R"({"role":"user","content":[{"content":"ok","tool_use_id":"t1","type":"tool_result"}]}],)"
      R"("max_tokens":1024,"temperature":0.7,)"
      R"("system":[{"text":"be brief","type":"text","cache_control":{"type":"ephemeral"}}],)"
      R"("stream":true,)"
      R"("tools":[{"name":"calc","description":"adds","input_schema":{"type":"object",)"
      R"("properties":{"a":{"enum":["x"],"type":"string"},"b":{"type":"number"}},"required":["a"]}}],)"
      R"("tool_choice":{"name":"calc","type":"tool"}})");
}

// A temperature of 0 is written because presence decides, while stream false, a null tool_choice
// and empty lists vanish. An absent messages list becomes null but an empty one stays []. Keys
// match regardless of case and the later one wins: "Model":"a" followed by "model":"b" gives "b",
// and so does the reverse spelling.
TEST(AnthropicRequestTest, RoundTripFillsAndDropsDefaults) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"{}", R"({"model":"","messages":null,"max_tokens":0})"},
      {"null", R"({"model":"","messages":null,"max_tokens":0})"},
      {R"({"messages":[]})", R"({"model":"","messages":[],"max_tokens":0})"},
      {R"({"temperature":0})", R"({"model":"","messages":null,"max_tokens":0,"temperature":0})"},
      {R"({"temperature":null,"stream":false,"tool_choice":null,"system":[],"tools":[]})",
       R"({"model":"","messages":null,"max_tokens":0})"},
      {R"({"max_tokens":null})", R"({"model":"","messages":null,"max_tokens":0})"},
      {R"({"messages":[{"role":"user"}]})",
       R"({"model":"","messages":[{"role":"user","content":null}],"max_tokens":0})"},
      {R"({"tools":[{"name":"t"}]})",
       R"({"model":"","messages":null,"max_tokens":0,"tools":[{"name":"t","description":"","input_schema":{"type":"","properties":null}}]})"},
      {R"({"tools":[{"name":"t","input_schema":{"properties":{}}}]})",
       R"({"model":"","messages":null,"max_tokens":0,"tools":[{"name":"t","description":"","input_schema":{"type":"","properties":{}}}]})"},
      {R"({"system":[{"text":"s"}]})",
       R"({"model":"","messages":null,"max_tokens":0,"system":[{"text":"s","type":""}]})"},
      {R"({"tool_choice":"auto"})",
       R"({"model":"","messages":null,"max_tokens":0,"tool_choice":"auto"})"},
      {R"({"Model":"a","MAX_TOKENS":5,"model":"b"})",
       R"({"model":"b","messages":null,"max_tokens":5})"},
      {R"({"model":"a","Model":"b"})", R"({"model":"b","messages":null,"max_tokens":0})"},
      {R"({"temperature":1e-7})",
       R"({"model":"","messages":null,"max_tokens":0,"temperature":1e-7})"},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundTrip(c.in), c.out) << c.in;
}

// One bad member fails the whole request instead of falling back to a default. Integer fields go
// by how the number is written: 1e3 is refused although it equals 1000, and 99999999999999999999
// exceeds the int64_t range. Booleans are not converted from 1 or "true". The last body fails on
// syntax, through its trailing comma.
TEST(AnthropicRequestTest, MemberOfTheWrongTypeFailsTheBody) {
  const char* bodies[] = {
      "[]",
      R"("text")",
      "",
      R"({"max_tokens":1024.5})",
      R"({"max_tokens":1e3})",
      R"({"max_tokens":"x"})",
      R"({"max_tokens":99999999999999999999})",
      R"({"stream":"true"})",
      R"({"stream":1})",
      R"({"messages":{}})",
      R"({"messages":"hi"})",
      R"({"messages":[{"role":1}]})",
      R"({"tools":{}})",
      R"({"tools":[{"input_schema":{"properties":[]}}]})",
      R"({"tools":[{"input_schema":{"required":"a"}}]})",
      R"({"temperature":"0.5"})",
      R"({"model":5})",
      R"({"system":[{"cache_control":"ephemeral"}]})",
      R"({"model":"m",})",
  };
  // The body is streamed into the message so that a failure names its case.
  for (const char* body : bodies) EXPECT_FALSE(DecodeAnthropicRequest(body).has_value()) << body;
}

TEST(AnthropicRequestTest, DecodesFields) {
  auto req = DecodeAnthropicRequest(
      R"({"model":"m","max_tokens":-3,"temperature":0,"stream":true,"system":[{"text":"s","type":"text","cache_control":{"type":"ephemeral"}}],"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Model, "m");
  // Decoding does not check the range, so a negative limit comes through unchanged.
  EXPECT_EQ(req->MaxTokens, -3);
  // An empty optional does not equal 0.0, so this also proves that the explicit zero counts as
  // present.
  EXPECT_EQ(req->Temperature, 0.0);
  EXPECT_TRUE(req->Stream);
  ASSERT_EQ(req->System.size(), 1u);
  // Each optional is asserted before it is dereferenced below.
  ASSERT_TRUE(req->System[0].CacheControl.has_value());
  EXPECT_EQ(req->System[0].CacheControl->Type, "ephemeral");
  ASSERT_TRUE(req->Messages.has_value());
  EXPECT_EQ((*req->Messages)[0].Content, json::Value("hi"));
  auto no_temperature = DecodeAnthropicRequest("{}");
  EXPECT_FALSE(no_temperature->Temperature.has_value());
}

TEST(AnthropicMessageTest, GetContentBlocks) {
  using Blocks = std::vector<std::pair<std::string, std::string>>;
  // Expected blocks are pairs of type and text, which compare with == directly. In the mixed array
  // only the last element qualifies: the others are not objects, or lack a text "type" or a text
  // "text". The type itself may be any text, hence "custom".
  struct Case {
    const char* content;
    Blocks blocks;
  } cases[] = {
      {R"("hello")", {{"text", "hello"}}},
      {R"("")", {{"text", ""}}},
      {"null", {}},
      {"5", {}},
      {"true", {}},
      {R"({"type":"text","text":"a"})", {}},
      {R"([{"type":"text","text":"a"},{"type":"tool_use","id":"x","name":"n","input":{}},{"type":"text","text":"b"}])",
       {{"text", "a"}, {"text", "b"}}},
      {R"([{"type":"image","source":{}},"loose",7,{"text":"no type"},{"type":"text","text":5},{"type":"custom","text":"c"}])",
       {{"custom", "c"}}},
      {"[]", {}},
  };
  for (const Case& c : cases) {
    // The case is spliced in as raw JSON, so a text case carries its own quotes.
    auto msg =
        Decode<AnthropicMessage>(std::string(R"({"role":"user","content":)") + c.content + "}");
    // Decoding succeeds for numbers, booleans and null too; it is GetContentBlocks that ignores
    // them.
    ASSERT_TRUE(msg.has_value()) << c.content;
    Blocks got;
    // Copies the blocks into pairs, since the expected list is written that way.
    for (const AnthropicContentBlock& b : msg->GetContentBlocks()) got.emplace_back(b.Type, b.Text);
    EXPECT_EQ(got, c.blocks) << c.content;
  }
  // A message whose content was never set behaves like one without blocks.
  AnthropicMessage absent;
  EXPECT_TRUE(absent.GetContentBlocks().empty());
}

// Decoding an answer loses detail: the tool_use block keeps only its type, so it is encoded with
// an empty text and without id, name or input. A client's answer therefore cannot be rebuilt from
// this record.
TEST(AnthropicResponseTest, DecodesToolUseContentButNotFractionalTokenCounts) {
  const std::string answer = R"({"id":"msg_1","type":"message","role":"assistant","model":"m",
      "content":[{"type":"text","text":"Let me check."},{"type":"tool_use","id":"tu","name":"w","input":{"q":1}}],
      "stop_reason":"tool_use","stop_sequence":null,"extra":true,
      "usage":{"input_tokens":3,"output_tokens":9,"cache_read_input_tokens":2,"service_tier":"standard"}})";
  auto resp = DecodeAnthropicResponse(answer);
  ASSERT_TRUE(resp.has_value());
  ASSERT_TRUE(resp->Content.has_value());
  ASSERT_EQ(resp->Content->size(), 2u);
  EXPECT_EQ((*resp->Content)[1].Type, "tool_use");
  EXPECT_EQ((*resp->Content)[1].Text, "");
  EXPECT_FALSE(resp->StopSequence.has_value());
  EXPECT_EQ(resp->Usage.CacheReadInputTokens, 2);
  // A null stop_sequence is still written, whereas in usage the zero cache creation count is left
  // out and the cache read count of 2 is kept.
  EXPECT_EQ(
      *EncodeAnthropicResponse(*resp),
      R"({"content":[{"type":"text","text":"Let me check."},{"type":"tool_use","text":""}],)"
      R"("id":"msg_1","model":"m","role":"assistant","stop_reason":"tool_use","stop_sequence":null,)"
      R"("type":"message","usage":{"input_tokens":3,"output_tokens":9,"cache_read_input_tokens":2,)"
      R"("service_tier":"standard"}})");

  // A fractional count fails the whole answer, even inside the nested usage record.
  EXPECT_FALSE(DecodeAnthropicResponse(R"({"usage":{"input_tokens":3.5}})").has_value());
  EXPECT_FALSE(DecodeAnthropicResponse(R"({"content":"text"})").has_value());
  EXPECT_FALSE(DecodeAnthropicResponse(R"({"stop_sequence":1})").has_value());
  EXPECT_FALSE(DecodeAnthropicResponse("[]").has_value());
  // A bare null decodes to a record of defaults, unlike the array above, which is refused.
  EXPECT_TRUE(DecodeAnthropicResponse("null").has_value());
  EXPECT_EQ(*EncodeAnthropicResponse(AnthropicResponse{}),
            R"({"content":null,"id":"","model":"","role":"","stop_reason":"","stop_sequence":null,)"
            R"("type":"","usage":{"input_tokens":0,"output_tokens":0}})");
}

// Input is kept as the exact source text when decoded, spaces included, and compacted only when
// written: { "b" : [1, 2.0] } becomes {"b":[1,2.0]}, with 2.0 still spelled that way.
TEST(StreamingEventTest, KeepsRawInputTextAndOmitsEmptyMembers) {
  auto start = DecodeStreamingEvent(
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"n","input":{ "b" : [1, 2.0] }}})");
  ASSERT_TRUE(start.has_value());
  // Comparing the optional with 1 also fails when the index is absent.
  EXPECT_EQ(start->Index, 1);
  ASSERT_TRUE(start->ContentBlock.has_value());
  EXPECT_EQ(start->ContentBlock->Input, R"({ "b" : [1, 2.0] })");
  EXPECT_EQ(
      *EncodeStreamingEvent(*start),
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"n","input":{"b":[1,2.0]}}})");

  auto delta = DecodeStreamingEvent(
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi <b>"}})");
  ASSERT_TRUE(delta.has_value());
  ASSERT_TRUE(delta->Delta.has_value());
  // The decoded text holds the plain characters; escaping is applied only on encoding.
  EXPECT_EQ(delta->Delta->Text, "Hi <b>");
  EXPECT_EQ(
      *EncodeStreamingEvent(*delta),
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi \u003cb\u003e"}})");

  auto stop = DecodeStreamingEvent(R"({"type":"message_stop"})");
  // Absent index, delta and content_block leave no keys behind, not even as null.
  EXPECT_EQ(*EncodeStreamingEvent(*stop), R"({"type":"message_stop"})");

  // A delta must be an object and an index a whole number. "[DONE]" fails because the bare word is
  // not JSON, so a caller meeting such a line has to handle the error.
  EXPECT_FALSE(DecodeStreamingEvent(R"({"type":"x","delta":"no object"})").has_value());
  EXPECT_FALSE(DecodeStreamingEvent(R"({"type":"x","index":1.5})").has_value());
  EXPECT_FALSE(DecodeStreamingEvent("[DONE]").has_value());
}

// Only the cache counts depend on their value: input_tokens is written even at 0, and
// cache_creation_input_tokens appears as soon as it is 4, while the unread cache count stays
// hidden.
TEST(AnthropicUsageTest, OmitsZeroCacheCounts) {
  AnthropicUsage usage{.InputTokens = 0, .OutputTokens = 12};
  EXPECT_EQ(*EncodeAnthropicUsage(usage), R"({"input_tokens":0,"output_tokens":12})");
  usage.CacheCreationInputTokens = 4;
  EXPECT_EQ(*EncodeAnthropicUsage(usage),
            R"({"input_tokens":0,"output_tokens":12,"cache_creation_input_tokens":4})");
}

// JSON has no notation for NaN, so encoding has to return an error rather than text. The value
// reaches the encoder because a set temperature is written whatever it holds.
TEST(AnthropicRequestTest, EncodingFailsForNumbersJSONCannotHold) {
  AnthropicRequest req;
  req.Temperature = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(EncodeAnthropicRequest(req).has_value());
}

}  // namespace
}  // namespace tapwise::model
