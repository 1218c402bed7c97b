#include "provider/openai_request.h"

#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"
#include "json/writer.h"
#include "model/anthropic.h"

namespace tapwise::provider {
namespace {

// Decodes an Anthropic request body, translates it and encodes the result.
std::string Convert(const std::string& body) {
  auto request = model::DecodeAnthropicRequest(body);
  EXPECT_TRUE(request) << body;
  if (!request) return "";
  return json::Encode(json::Value(convertAnthropicToOpenAI(*request)));
}

// The value of one member of the translated request ("" when it is absent).
std::string Member(const std::string& body, std::string_view key) {
  auto result = json::Parse(Convert(body));
  if (!result) return "parse failure";
  const json::Value* v = result->Find(key);
  return v ? json::Encode(*v) : "";
}

// The content of the last translated message.
std::string LastContent(const std::string& content_json) {
  auto result = json::Parse(
      Convert(R"({"model":"gpt-4o","messages":[{"role":"user","content":)" + content_json + "}]}"));
  if (!result) return "parse failure";
  const json::Value& messages = *result->Find("messages");
  return messages.as_array().back().FindString("content")
             ? *messages.as_array().back().FindString("content")
             : "not a text";
}

TEST(OpenAIRequestTest, WholeRequest) {
  EXPECT_EQ(Convert(R"({"model":"gpt-4o","max_tokens":1024,"temperature":0.5,"stream":true,
        "system":[{"type":"text","text":"You are terse.","cache_control":{"type":"ephemeral"}},
                  {"type":"text","text":"Answer in English."}],
        "messages":[{"role":"user","content":"hello"},
                    {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"f",
                      "input":{}}]}],
        "tools":[{"name":"lookup","description":"Find <things>",
                  "input_schema":{"type":"object","properties":{"q":{"type":"string"}},
                                  "required":["q"]}}],
        "tool_choice":{"type":"any"},"metadata":{"user_id":"u"}})"),
            R"({"max_completion_tokens":1024,"messages":[)"
            R"({"content":"You are terse.\n\nAnswer in English.","role":"system"},)"
            R"({"content":"hello","role":"user"},{"content":"...","role":"assistant"}],)"
            R"("model":"gpt-4o","stream":true,"stream_options":{"include_usage":true},)"
            R"("temperature":0.5,"tool_choice":"required","tools":[{"function":{)"
            R"("description":"Find \u003cthings\u003e","name":"lookup","parameters":{)"
            R"("properties":{"q":{"type":"string"}},"required":["q"],"type":"object"}},)"
            R"("type":"function"}]})");
}

TEST(OpenAIRequestTest, MinimalRequest) {
  EXPECT_EQ(Convert(R"({"model":"gpt-4o"})"),
            R"({"max_completion_tokens":0,"messages":[],"model":"gpt-4o","stream":false,)"
            R"("temperature":null})");
}

TEST(OpenAIRequestTest, SystemBlocksJoinWithBlankLines) {
  EXPECT_EQ(Member(R"({"model":"m","system":[{"type":"text","text":" a "},{"type":"x","text":""},
                      {"type":"text","text":""},{"type":"text","text":"b"}]})",
                   "messages"),
            R"([{"content":" a \n\n\n\n\n\nb","role":"system"}])");
}

TEST(OpenAIRequestTest, MessageContentForms) {
  struct Case {
    std::string content;  // JSON of the message's "content"
    std::string want;
  };
  const Case cases[] = {
      // Plain text and the forms without text.
      {R"("hello")", "hello"},
      {R"("")", "..."},
      {"null", "..."},
      {"42", "..."},
      {R"({"type":"text","text":"obj"})", "..."},
      {"[]", "..."},
      {R"([{"type":"tool_use","id":"t","name":"n","input":{}}])", "..."},
      // Arrays of blocks: texts joined by line feeds, other blocks left out, no trimming.
      {R"([{"type":"text","text":" a "},{"type":"image","source":{}},"x",{"type":"text","text":"b"}])",
       " a \nb"},
      {R"([{"type":"text","text":""},{"type":"text","text":"b"},{"type":"text","text":""}])",
       "b\n"},
      {R"([{"type":"text","text":5},{"text":"untyped"}])", "..."},
      // Tool results written out as text, the whole trimmed.
      {R"([{"type":"tool_result","tool_use_id":"t1","content":"42"},{"type":"text","text":"next"}])",
       "Tool result for t1:\n42\nnext"},
      {R"([{"type":"tool_result","tool_use_id":"t1"}])", "Tool result for t1:"},
      {R"([{"type":"text","text":"  lead"},{"type":"tool_use","id":"t2"},
          {"type":"tool_result","content":" r "}])",
       "lead\nTool result for :\n r"},
      {R"([{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"r"},
          {"type":"image","source":{"type":"base64","data":"x<"}}]}])",
       "Tool result for t:\nr\n"
       R"({"source":{"data":"x\u003c","type":"base64"},"type":"image"})"},
      {R"([{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":5},
          {"type":"note","text":1234567},{"type":"note","text":{"b":[1,"x"],"a":null}},7]}])",
       "Tool result for t:\n1.234567e+06\nmap[a:<nil> b:[1 x]]"},
      {R"([{"type":"tool_result","tool_use_id":"t","content":{"type":"text","text":"o"}}])",
       "Tool result for t:\no"},
      {R"([{"type":"tool_result","tool_use_id":"t","content":{"type":"text","text":1}},
          {"type":"text","text":"z"}])",
       "Tool result for t:\n\nz"},
      {R"([{"type":"tool_result","tool_use_id":"t","content":{"b":1,"a":"&"}}])",
       "Tool result for t:\n{\"a\":\"\\u0026\",\"b\":1}"},
      {R"([{"type":"tool_result","tool_use_id":"t","content":2.5}])", "Tool result for t:\n2.5"},
      {R"([{"type":"tool_result","tool_use_id":"t","content":null}])", "Tool result for t:\nnull"},
      {R"([{"type":"tool_result","tool_use_id":7,"content":true}])", "Tool result for :\ntrue"},
  };
  for (const Case& c : cases) EXPECT_EQ(LastContent(c.content), c.want) << c.content;
}

TEST(OpenAIRequestTest, RolesAreCopiedUnchecked) {
  EXPECT_EQ(Member(R"({"model":"m","messages":[{"role":"assistant","content":"a"},
                      {"role":"critic","content":"b"},{"content":"c"}]})",
                   "messages"),
            R"([{"content":"a","role":"assistant"},{"content":"b","role":"critic"},)"
            R"({"content":"c","role":""}])");
}

TEST(OpenAIRequestTest, TokenLimitIsClampedInTheRequestToo) {
  struct Case {
    std::string max_tokens;
    std::string want;
  };
  const Case cases[] = {{"20000", "16384"}, {"16385", "16384"}, {"16384", "16384"},
                        {"100", "100"},     {"0", "0"},         {"-5", "-5"}};
  for (const Case& c : cases) {
    auto request =
        model::DecodeAnthropicRequest(R"({"model":"m","max_tokens":)" + c.max_tokens + "}");
    ASSERT_TRUE(request);
    json::Object result = convertAnthropicToOpenAI(*request);
    EXPECT_EQ(json::Encode(result["max_completion_tokens"]), c.want);
    EXPECT_EQ(std::to_string(request->MaxTokens), c.want);
    EXPECT_EQ(result.count("max_tokens"), 0u);
  }
}

TEST(OpenAIRequestTest, TemperatureRule) {
  struct Case {
    std::string model;
    std::string temperature;  // JSON member text, "" for none
    std::string want;         // encoded "temperature", "" when the key is absent
  };
  const Case cases[] = {
      {"o3-mini", "0.7", ""}, {"o1", "", ""},       {"o1-preview", "1", ""},
      {"gpt-4o", "", "null"}, {"gpt-4o", "0", "0"}, {"gpt-4o", "0.7", "0.7"},
      {"o", "0.2", "0.2"},    {"O1", "0.2", "0.2"}, {"xo1", "1", "1"},
  };
  for (const Case& c : cases) {
    std::string body = R"({"model":")" + c.model + "\"";
    if (!c.temperature.empty()) body += R"(,"temperature":)" + c.temperature;
    body += "}";
    EXPECT_EQ(Member(body, "temperature"), c.want) << body;
  }
}

TEST(OpenAIRequestTest, StreamOptionsOnlyForStreams) {
  EXPECT_EQ(Member(R"({"model":"m","stream":true})", "stream_options"),
            R"({"include_usage":true})");
  EXPECT_EQ(Member(R"({"model":"m","stream":false})", "stream_options"), "");
  EXPECT_EQ(Member(R"({"model":"m","stream":false})", "stream"), "false");
}

TEST(OpenAIRequestTest, ToolsBecomeFunctionsWithRepairedArrayItems) {
  EXPECT_EQ(
      Member(R"({"model":"m","tools":[
        {"name":"","description":"skipped","input_schema":{"type":"object"}},
        {"name":"a","input_schema":{"properties":{
          "list":{"type":"array"},
          "typed":{"type":"array","items":{"type":"integer"}},
          "nested":{"type":"object","properties":{"inner":{"type":"array"}}},
          "odd":"array"}}},
        {"name":"b","description":"","input_schema":{"type":"object"}}]})",
             "tools"),
      R"([{"function":{"name":"a","parameters":{"properties":{)"
      R"("list":{"items":{"type":"string"},"type":"array"},)"
      R"("nested":{"properties":{"inner":{"type":"array"}},"type":"object"},"odd":"array",)"
      R"("typed":{"items":{"type":"integer"},"type":"array"}},"type":"object"}},"type":"function"},)"
      R"({"function":{"name":"b","parameters":{"properties":{},"type":"object"}},"type":"function"}])");
  EXPECT_EQ(Member(R"({"model":"m","tools":[{"name":"","input_schema":{}}]})", "tools"), "[]");
}

TEST(OpenAIRequestTest, ToolChoiceMapping) {
  struct Case {
    std::string tool_choice;  // JSON
    bool with_tools;
    std::string want;  // encoded "tool_choice", "" when the key is absent
  };
  const Case cases[] = {
      {R"({"type":"auto"})", true, R"("auto")"},
      {R"({"type":"any"})", true, R"("required")"},
      {R"({"type":"tool","name":"lookup"})", true,
       R"({"function":{"name":"lookup"},"type":"function"})"},
      {R"({"type":"tool"})", true, ""},
      {R"({"type":"tool","name":3})", true, ""},
      {R"({"type":"none"})", true, R"("auto")"},
      {R"({})", true, R"("auto")"},
      {R"({"type":5})", true, R"("auto")"},
      {R"("auto")", true, ""},
      {"null", true, ""},
      {R"({"type":"any"})", false, ""},
  };
  for (const Case& c : cases) {
    std::string body = R"({"model":"m","tool_choice":)" + c.tool_choice;
    if (c.with_tools) body += R"(,"tools":[{"name":"lookup","input_schema":{"type":"object"}}])";
    body += "}";
    EXPECT_EQ(Member(body, "tool_choice"), c.want) << body;
    if (!c.with_tools) {
      EXPECT_EQ(Member(body, "tools"), "");
    }
  }
}

}  // namespace
}  // namespace tapwise::provider
