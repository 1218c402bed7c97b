#include "provider/openai_response.h"

#include <gtest/gtest.h>

#include <string>

namespace tapwise::provider {
namespace {

TEST(OpenAIResponseTest, TextAnswerWithUsage) {
  std::string body = R"({"id":"chatcmpl-1","object":"chat.completion","model":"gpt-4o",
    "choices":[{"index":0,"message":{"role":"assistant","content":"Hi <there>"},
    "finish_reason":"stop"},{"index":1,"message":{"content":"ignored"}}],
    "usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15,
    "prompt_tokens_details":{"cached_tokens":0}}})";
  EXPECT_EQ(transformOpenAIResponseToAnthropic(body),
            R"({"content":[{"text":"Hi \u003cthere\u003e","type":"text"}],"id":"chatcmpl-1",)"
            R"("model":"gpt-4o","role":"assistant","stop_reason":"end_turn","stop_sequence":null,)"
            R"("type":"message","usage":{"input_tokens":12,"output_tokens":3,"total_tokens":15}})");
}

TEST(OpenAIResponseTest, ToolCallsBecomeToolUseBlocksAndSetTheStopReason) {
  // finish_reason "stop" with a tool call present still reports tool_use.
  std::string body = R"({"id":"c","model":"m","choices":[{"message":{"content":"Let me look.",
    "tool_calls":[{"id":"call_1","type":"function","function":{"name":"lookup",
    "arguments":"{\"q\":\"x\",\"n\":2}"}},"not an object",{"id":"call_2","function":"nope"},
    {"id":"call_3","function":{"name":"other","arguments":"{}"}}]},"finish_reason":"stop"}]})";
  EXPECT_EQ(
      transformOpenAIResponseToAnthropic(body),
      R"({"content":[{"text":"Let me look.","type":"text"},)"
      R"({"id":"call_1","input":{"n":2,"q":"x"},"name":"lookup","type":"tool_use"},)"
      R"({"id":"call_3","input":{},"name":"other","type":"tool_use"}],"id":"c","model":"m",)"
      R"("role":"assistant","stop_reason":"tool_use","stop_sequence":null,"type":"message"})");
}

TEST(OpenAIResponseTest, ToolArgumentForms) {
  struct Case {
    std::string arguments;  // JSON text of the "arguments" member; empty: member missing
    std::string input;
  };
  const Case cases[] = {
      {R"("{\"a\":[1,2]}")", R"({"a":[1,2]})"},
      {R"("null")", "null"},
      {R"("not json")", R"({"raw":"not json"})"},
      {R"("[1,2]")", R"({"raw":"[1,2]"})"},
      {R"("42")", R"({"raw":"42"})"},
      {R"("")", R"({"raw":""})"},
      {R"({"b":true,"a":1})", R"({"a":1,"b":true})"},
      {"1234567", R"({"raw":"1.234567e+06"})"},
      {"[1,\"x\"]", R"({"raw":"[1 x]"})"},
      {"null", R"({"raw":"\u003cnil\u003e"})"},
      {"", R"({"raw":"\u003cnil\u003e"})"},
  };
  for (const Case& c : cases) {
    std::string function = R"({"name":"f")";
    if (!c.arguments.empty()) function += R"(,"arguments":)" + c.arguments;
    function += "}";
    std::string body = R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"t",)"
                       R"("function":)" +
                       function + "}]}}]}";
    EXPECT_EQ(transformOpenAIResponseToAnthropic(body),
              R"({"content":[{"id":"t","input":)" + c.input +
                  R"(,"name":"f","type":"tool_use"}],"id":null,"model":null,"role":"assistant",)"
                  R"("stop_reason":"tool_use","stop_sequence":null,"type":"message"})")
        << c.arguments;
  }
}

TEST(OpenAIResponseTest, AnswersWithoutBlocksGetOneEmptyTextBlock) {
  const std::string kEmpty = R"({"content":[{"text":"","type":"text"}],)";
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {R"({"id":"a","model":"m","choices":[]})",
       kEmpty + R"("id":"a","model":"m","role":"assistant","stop_reason":"end_turn",)"
                R"("stop_sequence":null,"type":"message"})"},
      {R"({"id":7,"choices":[{"message":{"content":""},"finish_reason":"length"}]})",
       kEmpty + R"("id":7,"model":null,"role":"assistant","stop_reason":"max_tokens",)"
                R"("stop_sequence":null,"type":"message"})"},
      {R"({"choices":{"0":{}},"usage":{}})",
       kEmpty + R"("id":null,"model":null,"role":"assistant","stop_reason":"end_turn",)"
                R"("stop_sequence":null,"type":"message","usage":{}})"},
      {R"({"choices":["x"],"usage":{"prompt_tokens":7.9,"completion_tokens":"3"}})",
       kEmpty + R"("id":null,"model":null,"role":"assistant","stop_reason":"end_turn",)"
                R"("stop_sequence":null,"type":"message","usage":{"input_tokens":7}})"},
      {"null", kEmpty + R"("id":null,"model":null,"role":"assistant","stop_reason":"end_turn",)"
                        R"("stop_sequence":null,"type":"message"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transformOpenAIResponseToAnthropic(c.body), c.want) << c.body;
  }
}

TEST(OpenAIResponseTest, BodiesThatAreNoJSONObjectPassUnchanged) {
  for (std::string body : {std::string("<html><body>Bad Gateway</body></html>\n"),
                           std::string("[1, 2]"), std::string("\"text\""), std::string("12"),
                           std::string("{\"truncated\":"), std::string("")}) {
    EXPECT_EQ(transformOpenAIResponseToAnthropic(body), body);
  }
}

TEST(OpenAIResponseTest, StopReason) {
  EXPECT_EQ(anthropicStopReason(true, "length"), "tool_use");
  EXPECT_EQ(anthropicStopReason(false, "length"), "max_tokens");
  EXPECT_EQ(anthropicStopReason(false, "stop"), "end_turn");
  EXPECT_EQ(anthropicStopReason(false, ""), "end_turn");
}

}  // namespace
}  // namespace tapwise::provider
