/*
 * Checks the translation of whole Chat Completions answers into Anthropic messages by comparing
 * the encoded output with expected text. One table covers content, stop reason, usage and warnings
 * together, and the others look closely at tool arguments, at bodies that must come back untouched
 * and at the folding of token counts. Normal and Usage build the expected side, and no state is
 * shared between tests.
 */
#include "provider/openai_response.h"

#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"
#include "json/writer.h"

namespace tapwise::provider {
namespace {

// Parsing and encoding again sorts the keys and removes white space, so the cases can be written
// in a readable order. Text that does not parse fails the test and gives an empty string.
std::string Normal(std::string_view json_text) {
  auto parsed = json::Parse(json_text);
  EXPECT_TRUE(parsed) << json_text;
  return parsed ? json::Encode(*parsed) : "";
}

// The parameters follow the member order of TokenUsage, while the text has its keys in sorted
// order. ToolArgumentForms depends on that sorted order, since it compares this text without
// passing it through Normal.
std::string Usage(int input, int cache_read, int output) {
  return R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":)" +
         std::to_string(cache_read) + R"(,"input_tokens":)" + std::to_string(input) +
         R"(,"output_tokens":)" + std::to_string(output) + "}";
}

// One case per rule: the first choice's message and finish reason, the usage, and the
// Anthropic answer they become.
TEST(OpenAIResponseTest, AnswerRules) {
  struct Case {
    const char* rule;
    std::string choice;  // choice 0 without "index"
    std::string usage;   // the answer's "usage" member, "" for none
    std::string content;
    std::string stop_reason;
    std::string want_usage;
    size_t warnings = 0;
  };
  // The usage numbers show the arithmetic: 12.9 prompt tokens are truncated to 12, and 2048 prompt
  // tokens with 1536 cached leave 512 as input. "total_tokens" has no effect on the result. In the
  // function calls case, call_2 has no "type" and still becomes a tool use block. The custom call
  // is dropped, so its finish reason "tool_calls" ends as "end_turn" with one warning.
  const Case cases[] = {
      {"text that stopped; counts truncated",
       R"("message":{"role":"assistant","content":"Hi <there>"},"finish_reason":"stop")",
       R"({"prompt_tokens":12.9,"completion_tokens":3,"total_tokens":15})",
       R"([{"type":"text","text":"Hi \u003cthere\u003e"}])", "end_turn", Usage(12, 0, 3)},
      {"cached prompt tokens are read from the cache",
       R"("message":{"content":"ok"},"finish_reason":"stop")",
       R"({"prompt_tokens":2048,"completion_tokens":9,"prompt_tokens_details":{"cached_tokens":1536}})",
       R"([{"type":"text","text":"ok"}])", "end_turn", Usage(512, 1536, 9)},
      {"no usage: a complete usage of zeros",
       R"("message":{"content":"ok"},"finish_reason":"stop")", "",
       R"([{"type":"text","text":"ok"}])", "end_turn", Usage(0, 0, 0)},
      {"a refusal becomes its text with stop reason refusal",
       R"("message":{"content":null,"refusal":"I can't help with that."},"finish_reason":"stop")",
       "", R"([{"type":"text","text":"I can't help with that."}])", "refusal", Usage(0, 0, 0)},
      {"content_filter", R"("message":{"content":"Part"},"finish_reason":"content_filter")", "",
       R"([{"type":"text","text":"Part"}])", "refusal", Usage(0, 0, 0)},
      {"length", R"("message":{"content":"Lo"},"finish_reason":"length")", "",
       R"([{"type":"text","text":"Lo"}])", "max_tokens", Usage(0, 0, 0)},
      {"function calls",
       R"("message":{"content":"Let me look.","tool_calls":[{"id":"call_1","type":"function",
          "function":{"name":"lookup","arguments":"{\"q\":\"x\",\"n\":2}"}},
          {"id":"call_2","function":{"name":"other","arguments":"{}"}}]},"finish_reason":"tool_calls")",
       "",
       R"([{"type":"text","text":"Let me look."},
           {"type":"tool_use","id":"call_1","name":"lookup","input":{"n":2,"q":"x"}},
           {"type":"tool_use","id":"call_2","name":"other","input":{}}])",
       "tool_use", Usage(0, 0, 0)},
      {"function_call", R"("message":{"tool_calls":[{"id":"c","type":"function",
          "function":{"name":"f","arguments":"{}"}}]},"finish_reason":"function_call")",
       "", R"([{"type":"tool_use","id":"c","name":"f","input":{}}])", "tool_use", Usage(0, 0, 0)},
      {"stop beside a tool call (compatible servers)",
       R"("message":{"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},
          "finish_reason":"stop")",
       "", R"([{"type":"tool_use","id":"c","name":"f","input":{}}])", "tool_use", Usage(0, 0, 0)},
      {"a custom tool call is dropped with a warning, never an empty tool use",
       R"("message":{"content":"Done.","tool_calls":[{"id":"c9","type":"custom",
          "custom":{"name":"grammar","input":"x"}}]},"finish_reason":"tool_calls")",
       "", R"([{"type":"text","text":"Done."}])", "end_turn", Usage(0, 0, 0), 1},
      {"no choice content at all", R"("message":{"content":""})", "",
       R"([{"type":"text","text":""}])", "end_turn", Usage(0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Each body also has a second choice with the text "ignored", so a translation that reads
    // beyond choice 0 fails throughout the table.
    std::string body = R"({"id":"chatcmpl-1","object":"chat.completion","model":"gpt-4o",)"
                       R"("choices":[{"index":0,)" +
                       c.choice + R"(},{"index":1,"message":{"content":"ignored"}}])";
    if (!c.usage.empty()) body += R"(,"usage":)" + c.usage;
    body += "}";
    std::vector<std::string> warnings;
    EXPECT_EQ(transformOpenAIResponseToAnthropic(body, &warnings),
              Normal(R"({"content":)" + c.content +
                     R"(,"id":"chatcmpl-1","model":"gpt-4o","role":"assistant","stop_reason":")" +
                     c.stop_reason + R"(","stop_sequence":null,"type":"message","usage":)" +
                     c.want_usage + "}"));
    EXPECT_EQ(warnings.size(), c.warnings);
  }
}

TEST(OpenAIResponseTest, ToolArgumentForms) {
  struct Case {
    std::string arguments;  // JSON text of the "arguments" member; empty: member missing
    std::string input;
  };
  // The raw strings hold JSON text, so a case with inner quotes is a string that needs a second
  // decoding, while the one starting with a brace is already an object. An empty JSON string and a
  // missing member are different cases: the first gives an empty "raw", the second the text
  // "<nil>".
  const Case cases[] = {
      {R"("{\"a\":[1,2]}")", R"({"a":[1,2]})"},
      {R"("null")", "null"},
      {R"("not json")", R"({"raw":"not json"})"},
      {R"("[1,2]")", R"({"raw":"[1,2]"})"},
      {R"("")", R"({"raw":""})"},
      {R"({"b":true,"a":1})", R"({"a":1,"b":true})"},
      {"1234567", R"({"raw":"1.234567e+06"})"},
      {"", R"({"raw":"\u003cnil\u003e"})"},
  };
  for (const Case& c : cases) {
    std::string function = R"({"name":"f")";
    if (!c.arguments.empty()) function += R"(,"arguments":)" + c.arguments;
    function += "}";
    // The answer has no id, model, finish reason or usage. The expected nulls, the zero counts and
    // a "tool_use" derived from the call alone are therefore checked along with the arguments.
    std::string body = R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"t",)"
                       R"("function":)" +
                       function + "}]}}]}";
    // The call leaves out the warnings list, so its default null pointer is used. The expected
    // text is compared byte for byte, which means `input` must already have sorted keys and
    // escaped angle brackets.
    EXPECT_EQ(transformOpenAIResponseToAnthropic(body),
              R"({"content":[{"id":"t","input":)" + c.input +
                  R"(,"name":"f","type":"tool_use"}],"id":null,"model":null,"role":"assistant",)"
                  R"("stop_reason":"tool_use","stop_sequence":null,"type":"message","usage":)" +
                  Usage(0, 0, 0) + "}")
        << c.arguments;
  }
}

TEST(OpenAIResponseTest, BodiesThatAreNoJSONObjectPassUnchanged) {
  // The final newline and the space in "[1, 2]" would be lost if the body were encoded again, so
  // they prove that the original text is returned. The text null is not in this list because it is
  // translated like an empty object.
  for (std::string body : {std::string("<html><body>Bad Gateway</body></html>\n"),
                           std::string("[1, 2]"), std::string("\"text\""), std::string("12"),
                           std::string("{\"truncated\":"), std::string("")}) {
    EXPECT_EQ(transformOpenAIResponseToAnthropic(body), body);
  }
}

TEST(OpenAIResponseTest, UsageFolding) {
  struct Case {
    std::string usage;
    TokenUsage want;
  };
  // In the last case neither the null details nor the string "7" is a usable number, so the counts
  // keep their starting value of 0.
  const Case cases[] = {
      {R"({"prompt_tokens":100,"completion_tokens":5})", {100, 0, 5}},
      {R"({"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":64}})", {36, 64, 0}},
      // More cached tokens than prompt tokens cannot be: the cached count is capped.
      {R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":64}})", {0, 10, 0}},
      {R"({"prompt_tokens_details":null,"completion_tokens":"7"})", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    TokenUsage got;
    // The parse result is dereferenced unchecked, so the usage text of each case must be valid
    // JSON.
    ReadOpenAIUsage(*json::Parse(c.usage), got);
    EXPECT_EQ(got.input, c.want.input) << c.usage;
    EXPECT_EQ(got.cache_read, c.want.cache_read) << c.usage;
    EXPECT_EQ(got.output, c.want.output) << c.usage;
  }
}

}  // namespace
}  // namespace tapwise::provider
