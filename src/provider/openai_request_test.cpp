/*
 * Checks how Anthropic Messages requests are translated into Chat Completions requests, and checks
 * the validator that stands in for the real API. The translation tests build JSON text, run it
 * through Convert and compare one encoded member, or the body without its model and messages, with
 * an expected text brought to the same form. The conversation and member tables then hand the
 * translated body to ValidateChatCompletionsRequest, where an empty string means accepted. The
 * last test feeds that validator bad requests directly, which shows that an empty answer in the
 * other tests carries weight. The tests share no mutable state, so they can run in any order.
 */
#include "provider/openai_request.h"

#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"
#include "json/writer.h"
#include "support/openai_validation.h"

namespace tapwise::provider {
namespace {

using tapwise::testing::ValidateChatCompletionsRequest;

// A parse failure is recorded with the offending text but does not stop the test, because
// EXPECT_TRUE is not fatal. Returning a null value keeps the caller from dereferencing an empty
// result, so a typo in a case shows up as its own failure beside the mismatch it causes.
json::Value ParseOrNull(std::string_view text) {
  auto parsed = json::Parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::Value();
}

// Compact JSON with sorted keys, so that expectations may be written in any key order.
std::string Normal(std::string_view json_text) { return json::Encode(ParseOrNull(json_text)); }

// Body text that does not parse reaches the translation as a null value, after ParseOrNull has
// already marked the test as failed.
OpenAIRequest Convert(std::string_view body) { return convertAnthropicToOpenAI(ParseOrNull(body)); }

// The empty string stands for an absent key and cannot be mistaken for a value: an encoded null is
// the text null, and an encoded empty string is a pair of quotes. TemperatureRule needs this to
// tell a temperature left out from one sent as null.
std::string MemberOf(const OpenAIRequest& request, std::string_view key) {
  auto it = request.body.find(key);
  return it == request.body.end() ? "" : json::Encode(it->second);
}

// These payloads are pasted into both the request and the expected messages, so the two sides of a
// case stay equal when a constant changes.
constexpr char kPng[] = "iVBORw0KGgo=";
constexpr char kPdf[] = "JVBERi0xLjQ=";

// One case per rule: the Anthropic conversation and the Chat Completions messages it becomes.
// Every translation must also pass the checks of the real API.
TEST(OpenAIRequestTest, ConversationRules) {
  struct Case {
    const char* rule;
    // The loop puts this text between "max_tokens" and the closing brace, so it carries no outer
    // braces and no comma at either end.
    std::string request;  // members of the Anthropic request besides "model"
    // This is the complete expected array, including the system message that the Anthropic request
    // keeps in a member of its own.
    std::string messages;
    // Cases that leave this out demand that no warning is raised, so a new warning for harmless
    // input fails them.
    size_t warnings = 0;
  };
  // The same image in both forms: the separate media type and data of the Anthropic source are
  // joined into one data URL in image_part. The pair serves an image in a user message and one
  // inside a tool result.
  const std::string image_block =
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
      std::string(kPng) + R"("}})";
  const std::string image_part =
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)" + std::string(kPng) +
      R"("}})";
  // The order of the two calls matters: toolu_A comes before toolu_B, and the case about result
  // order sends the results the other way round.
  const std::string calls =
      R"({"role":"assistant","content":[{"type":"text","text":"Reading both."},
         {"type":"tool_use","id":"toolu_A","name":"read","input":{"path":"a <1>"}},
         {"type":"tool_use","id":"toolu_B","name":"read","input":{}}]})";
  // "arguments" is a string that itself holds JSON, so its quotes are escaped once. The doubled
  // backslash before u003c leaves a single one after parsing, which means the argument text
  // contains the escape sequence and not a bare angle bracket. Decoding that text a second time
  // gives the path "a <1>" again.
  const std::string sent_calls =
      R"({"role":"assistant","content":"Reading both.","tool_calls":[
         {"id":"toolu_A","type":"function","function":{"name":"read",
          "arguments":"{\"path\":\"a \\u003c1\\u003e\"}"}},
         {"id":"toolu_B","type":"function","function":{"name":"read","arguments":"{}"}}]})";
  // The least obvious cases concern tool results. A user turn holding text, the result of toolu_B
  // and the result of toolu_A becomes the tool messages A and B followed by the text, since tool
  // messages must directly follow the calls they answer. An image in a result moves to a user
  // message after the tool message, because tool messages take only text parts. Thinking blocks
  // vanish without a warning, while the image given by file id and the search result count one
  // each, hence 2; the single text left over becomes a plain string.
  const Case cases[] = {
      {"system as a text", R"("system":"Be terse.","messages":[{"role":"user","content":"hi"}])",
       R"([{"role":"system","content":"Be terse."},{"role":"user","content":"hi"}])"},
      {"system blocks joined, cache markers left out",
       R"("system":[{"type":"text","text":"A","cache_control":{"type":"ephemeral"}},
                    {"type":"text","text":"B"}],"messages":[{"role":"user","content":"hi"}])",
       R"([{"role":"system","content":"A\n\nB"},{"role":"user","content":"hi"}])"},
      {"a system message stays in its place",
       R"("messages":[{"role":"user","content":"hi"},{"role":"system","content":"Now be brief."},
                      {"role":"user","content":"again"}])",
       R"([{"role":"user","content":"hi"},{"role":"system","content":"Now be brief."},
           {"role":"user","content":"again"}])"},
      {"one text block stays a plain text, cache marker left out",
       R"("messages":[{"role":"user","content":[{"type":"text","text":"hi",
                                                 "cache_control":{"type":"ephemeral"}}]}])",
       R"([{"role":"user","content":"hi"}])"},
      {"several text blocks become text parts",
       R"("messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])"},
      {"a base64 image becomes a data URL",
       R"("messages":[{"role":"user","content":[)" + image_block +
           R"(,{"type":"text","text":"What is it?"}]}])",
       R"([{"role":"user","content":[)" + image_part +
           R"(,{"type":"text","text":"What is it?"}]}])"},
      {"an image URL stays a URL",
       R"("messages":[{"role":"user","content":[{"type":"image","source":{"type":"url",
          "url":"https://example.com/cat.png"}}]}])",
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://example.com/cat.png"}}]}])"},
      {"a PDF becomes a file part with a file name",
       R"("messages":[{"role":"user","content":[{"type":"document","title":"report.pdf","source":{
          "type":"base64","media_type":"application/pdf","data":")" +
           std::string(kPdf) + R"("}},{"type":"text","text":"Sum it up."}]}])",
       R"([{"role":"user","content":[{"type":"file","file":{"filename":"report.pdf",
          "file_data":"data:application/pdf;base64,)" +
           std::string(kPdf) + R"("}},{"type":"text","text":"Sum it up."}]}])"},
      {"a text document becomes text",
       R"("messages":[{"role":"user","content":[{"type":"document","source":{"type":"text",
          "media_type":"text/plain","data":"notes"}},{"type":"text","text":"Read."}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"notes"},{"type":"text","text":"Read."}]}])"},
      {"assistant text and tool calls; results in the calls' order ahead of the user's text",
       R"("messages":[{"role":"user","content":"Read a and b"},)" + calls +
           R"(,{"role":"user","content":[{"type":"text","text":"Then stop."},
           {"type":"tool_result","tool_use_id":"toolu_B","content":"bbb"},
           {"type":"tool_result","tool_use_id":"toolu_A","content":[{"type":"text","text":"a1"},
                                                                   {"type":"text","text":"a2"}]}]}])",
       R"([{"role":"user","content":"Read a and b"},)" + sent_calls +
           R"(,{"role":"tool","tool_call_id":"toolu_A","content":"a1\na2"},
           {"role":"tool","tool_call_id":"toolu_B","content":"bbb"},
           {"role":"user","content":"Then stop."}])"},
      {"an error result reads Error:",
       R"("messages":[)" + calls +
           R"(,{"role":"user","content":[
           {"type":"tool_result","tool_use_id":"toolu_A","content":"no such file","is_error":true},
           {"type":"tool_result","tool_use_id":"toolu_B","is_error":false,"content":"ok"}]}])",
       "[" + sent_calls +
           R"(,{"role":"tool","tool_call_id":"toolu_A","content":"Error: no such file"},
           {"role":"tool","tool_call_id":"toolu_B","content":"ok"}])"},
      {"tool calls only: content null; thinking left out",
       R"("messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"s"},
          {"type":"redacted_thinking","data":"x"},
          {"type":"tool_use","id":"toolu_A","name":"shot","input":{}}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_A","content":[
            {"type":"text","text":"here"},)" +
           image_block + R"(]}]}])",
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"toolu_A","type":"function",
            "function":{"name":"shot","arguments":"{}"}}]},
           {"role":"tool","tool_call_id":"toolu_A","content":"here"},
           {"role":"user","content":[{"type":"text","text":"Attachments of the result of tool call toolu_A:"},)" +
           image_part + R"(]}])"},
      {"assistant with thinking only keeps an empty text",
       R"("messages":[{"role":"user","content":"hi"},
          {"role":"assistant","content":[{"type":"thinking","thinking":"…","signature":"s"}]},
          {"role":"user","content":"go on"}])",
       R"([{"role":"user","content":"hi"},{"role":"assistant","content":""},
           {"role":"user","content":"go on"}])"},
      {"blocks OpenAI cannot take are left out with a warning",
       R"("messages":[{"role":"user","content":[{"type":"image","source":{"type":"file","file_id":"f"}},
          {"type":"search_result","source":"s","title":"t","content":[]},{"type":"text","text":"hi"}]}])",
       R"([{"role":"user","content":"hi"}])", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // The model and token limit are the same for the whole table, so a difference between cases
    // can come only from the conversation.
    OpenAIRequest got = Convert(R"({"model":"gpt-4o","max_tokens":100,)" + c.request + "}");
    // Both sides have been through json::Encode, so key order and white space are irrelevant,
    // while the order of messages, parts and tool calls still counts.
    EXPECT_EQ(MemberOf(got, "messages"), Normal(c.messages));
    EXPECT_EQ(got.warnings.size(), c.warnings);
    // The validator sees the entire body, so it also covers members that the comparison above
    // ignores.
    EXPECT_EQ(ValidateChatCompletionsRequest(json::Value(got.body)), "");
  }
}

// One case per rule for the members beside the conversation.
TEST(OpenAIRequestTest, MemberRules) {
  struct Case {
    const char* rule;
    // The model varies per case because the rules for temperature and reasoning effort depend on
    // it.
    std::string model;
    std::string members;  // of the Anthropic request, besides model and messages
    // The list must be complete: the whole remaining body is compared, so a member that appears
    // unexpectedly fails the case just as a missing one does.
    std::string want;     // members of the translation (besides model and messages)
    size_t warnings = 0;
  };
  // The schema has no "properties" here, while the expected function below has an empty object for
  // it, so cases using this pair also check that the translation fills it in.
  const std::string tool = R"("tools":[{"name":"lookup","input_schema":{"type":"object"}}])";
  const std::string function =
      R"("tools":[{"type":"function","function":{"name":"lookup","parameters":{"properties":{},"type":"object"}}}])";
  // Some values show a limit at work. For gpt-4o a "max_tokens" of 32000 comes out as 16384, and
  // "top_k" disappears without a warning. Thinking budgets of 1024, 4096 and 16384 give low,
  // medium and high, so each threshold belongs to the higher level. Without a temperature gpt-4o
  // gets an explicit null, whereas the reasoning models get no such member. When the only tool is
  // a server tool, "tools" and "tool_choice" both go, for one warning in total.
  const Case cases[] = {
      {"token limit, temperature, top_p, user", "gpt-4o",
       R"("max_tokens":32000,"temperature":0.3,"top_p":0.9,"top_k":5,"metadata":{"user_id":"u-1"})",
       R"("max_completion_tokens":16384,"stream":false,"temperature":0.3,"top_p":0.9,"user":"u-1")"},
      {"a long user id goes as its hash", "gpt-4o",
       R"("metadata":{"user_id":"user_0123456789abcdef0123456789abcdef0123456789abcdef_session_4242"})",
       R"("stream":false,"temperature":null,)"
       R"("user":"e169d88b12148270184455d04ce126937d82ca86e9f2b7cdff09bd567a405c41")"},
      {"no token limit, no temperature; a stream asks for usage", "gpt-4o", R"("stream":true)",
       R"("stream":true,"stream_options":{"include_usage":true},"temperature":null)"},
      {"stop sequences: the first four", "gpt-4o",
       R"("max_tokens":10,"stop_sequences":["a","b","c","d","e"])",
       R"("max_completion_tokens":10,"stop":["a","b","c","d"],"stream":false,"temperature":null)",
       1},
      {"tool choice none", "gpt-4o", tool + R"(,"tool_choice":{"type":"none"})",
       R"("stream":false,"temperature":null,"tool_choice":"none",)" + function},
      {"tool choice any, no parallel calls", "gpt-4o",
       tool + R"(,"tool_choice":{"type":"any","disable_parallel_tool_use":true})",
       R"("parallel_tool_calls":false,"stream":false,"temperature":null,"tool_choice":"required",)" +
           function},
      {"a named tool", "gpt-4o", tool + R"(,"tool_choice":{"type":"tool","name":"lookup"})",
       R"("stream":false,"temperature":null,"tool_choice":{"type":"function","function":{"name":"lookup"}},)" +
           function},
      {"a tool choice without tools is left out", "gpt-4o",
       R"("tool_choice":{"type":"auto","disable_parallel_tool_use":true})",
       R"("stream":false,"temperature":null)"},
      {"server tools cannot be offered", "gpt-4o",
       R"("tools":[{"type":"web_search_20250305","name":"web_search"}],"tool_choice":{"type":"auto"})",
       R"("stream":false,"temperature":null)", 1},
      {"thinking below 4096: low effort, no temperature", "o3-mini",
       R"("temperature":1,"thinking":{"type":"enabled","budget_tokens":1024})",
       R"("reasoning_effort":"low","stream":false)"},
      {"thinking below 16384: medium", "o4-mini",
       R"("thinking":{"type":"enabled","budget_tokens":4096})",
       R"("reasoning_effort":"medium","stream":false)"},
      {"thinking from 16384: high", "gpt-5",
       R"("thinking":{"type":"enabled","budget_tokens":16384})",
       R"("reasoning_effort":"high","stream":false)"},
      {"a model without reasoning takes no effort", "gpt-4o",
       R"("thinking":{"type":"enabled","budget_tokens":20000})",
       R"("stream":false,"temperature":null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    OpenAIRequest got =
        Convert(R"({"model":")" + c.model + R"(","messages":[{"role":"user","content":"hi"}],)" +
                c.members + "}");
    // The comparison covers only what `want` lists, so the two members common to the cases are
    // taken out first.
    got.body.erase("messages");
    got.body.erase("model");
    EXPECT_EQ(json::Encode(json::Value(got.body)), Normal("{" + c.want + "}"));
    EXPECT_EQ(got.warnings.size(), c.warnings);
    // The validator needs a complete request, so model and messages go back in after the
    // comparison. The case's own model is used because "reasoning_effort" is accepted or refused
    // depending on it.
    got.body["model"] = c.model;
    // This message is written by hand and not taken from the translation, so the conversation
    // itself is left to ConversationRules.
    got.body["messages"] = ParseOrNull(R"([{"role":"user","content":"hi"}])");
    EXPECT_EQ(ValidateChatCompletionsRequest(json::Value(got.body)), "");
  }
}

// The tool with an empty name is skipped. In tool "a", "list" has no "items" and gets string
// items, "typed" keeps its integer items, and the array "inner" one level down stays as it is, so
// the repair reaches only the top-level properties. The property "odd", which is no schema object,
// passes through, the number 3 drops out of "required", and the missing "type" is added. A
// description is sent only for the tool that has one.
TEST(OpenAIRequestTest, ToolsBecomeFunctionsWithRepairedArrayItems) {
  OpenAIRequest got = Convert(R"({"model":"m","tools":[
        {"name":"","description":"skipped","input_schema":{"type":"object"}},
        {"name":"a","input_schema":{"properties":{
          "list":{"type":"array"},
          "typed":{"type":"array","items":{"type":"integer"}},
          "nested":{"type":"object","properties":{"inner":{"type":"array"}}},
          "odd":"array"},"required":["list",3]}},
        {"name":"b","description":"Find <things>","type":"custom","input_schema":{"type":"object"}}]})");
  EXPECT_EQ(MemberOf(got, "tools"), Normal(R"([{"function":{"name":"a","parameters":{"properties":{
              "list":{"items":{"type":"string"},"type":"array"},
              "nested":{"properties":{"inner":{"type":"array"}},"type":"object"},"odd":"array",
              "typed":{"items":{"type":"integer"},"type":"array"}},"required":["list"],
              "type":"object"}},"type":"function"},
             {"function":{"description":"Find \u003cthings\u003e","name":"b",
              "parameters":{"properties":{},"type":"object"}},"type":"function"}])"));
  // Tools that all fall away leave no empty list behind, which OpenAI refuses.
  EXPECT_EQ(MemberOf(Convert(R"({"model":"m","tools":[{"name":""}]})"), "tools"), "");
}

// There are three outcomes: the key is absent for reasoning models whether or not the request sets
// a temperature, it is null for other models when none is given, and otherwise the given value is
// kept.
TEST(OpenAIRequestTest, TemperatureRule) {
  struct Case {
    std::string model;
    std::string temperature;  // JSON member text, "" for none
    std::string want;         // encoded "temperature", "" when the key is absent
  };
  // The names "o", "O1" and "xo1" are near misses that keep their temperature: the match is
  // case-sensitive, starts at the beginning of the name and needs more than the letter o. The case
  // with temperature 0 ensures that zero is not taken for a missing value.
  const Case cases[] = {
      {"o3-mini", "0.7", ""},   {"o1", "", ""},         {"o1-preview", "1", ""},
      {"gpt-5-mini", "1", ""},  {"gpt-4o", "", "null"}, {"gpt-4o", "0", "0"},
      {"gpt-4o", "0.7", "0.7"}, {"o", "0.2", "0.2"},    {"O1", "0.2", "0.2"},
      {"xo1", "1", "1"},
  };
  for (const Case& c : cases) {
    std::string body = R"({"model":")" + c.model + "\"";
    if (!c.temperature.empty()) body += R"(,"temperature":)" + c.temperature;
    body += "}";
    // These bodies have no messages, so only this one member is read and the validator is not
    // called.
    EXPECT_EQ(MemberOf(Convert(body), "temperature"), c.want) << body;
  }
}

// The checks of the stand-in refuse what the real API refuses, among them the shapes an
// older translation sent.
TEST(OpenAIRequestTest, StandInRefusesWhatTheAPIRefuses) {
  struct Case {
    const char* what;
    std::string body;
    // Only a fragment of the message is compared, so the wording around it may change, but the
    // fragment must match letter for letter, including the spelling "preceeding".
    std::string error_part;
  };
  // A valid assistant message whose call c1 still waits for its answer. Each case that uses it
  // goes wrong only in what follows.
  const std::string call =
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",
          "function":{"name":"f","arguments":"{}"}}]})";
  // In the third case the first tool message answers c1 correctly, and the user message then ends
  // the run of results. The second tool message is refused although the call with its id stands
  // earlier in the conversation.
  const Case cases[] = {
      {"tool result written as user text after a call",
       "[" + call + R"(,{"role":"user","content":"Tool result for c1: ok"}])",
       "did not have response messages: c1"},
      {"a tool message without its call",
       R"([{"role":"user","content":"hi"},{"role":"tool","tool_call_id":"c1","content":"x"}])",
       "must be a response to a preceeding message with 'tool_calls'"},
      {"a tool message after other content",
       "[" + call + R"(,{"role":"tool","tool_call_id":"c1","content":"x"},
         {"role":"user","content":"more"},{"role":"tool","tool_call_id":"c1","content":"x"}])",
       "must be a response"},
      {"an assistant message without content or calls", R"([{"role":"assistant"}])",
       "expected a string, got null"},
      {"an unknown role", R"([{"role":"critic","content":"x"}])", "Supported values are"},
      {"an unknown part type", R"([{"role":"user","content":[{"type":"image","source":{}}]}])",
       "Supported values are"},
      {"a cache marker in a part",
       R"([{"role":"user","content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}}]}])",
       "cache_control"},
      {"an image part that is no image URL",
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:text/plain;base64,aGk="}}]}])",
       "image_url.url"},
      {"an image in a tool message",
       "[" + call + R"(,{"role":"tool","tool_call_id":"c1","content":[)" +
           R"({"type":"image_url","image_url":{"url":"https://e.com/a.png"}}]}])",
       "only text parts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error = ValidateChatCompletionsRequest(
        ParseOrNull(R"({"model":"gpt-4o","messages":)" + c.body + "}"));
    // An accepted request gives an empty error, in which find cannot locate a non-empty fragment,
    // so wrongly accepting a body fails here too.
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
  struct MemberCase {
    // A comma is placed before this text, so it must hold at least one member.
    std::string members;
    std::string error_part;
  };
  // Several members are refused only because their partner is missing, such as "stream_options"
  // without "stream" or "tool_choice" without "tools". MemberRules expects the translation to
  // avoid these same shapes, for instance by cutting five stop sequences to four.
  const MemberCase member_cases[] = {
      {R"("stop":["a","b","c","d","e"])", "maximum length 4"},
      {R"("stream_options":{"include_usage":true})", "only allowed when 'stream'"},
      {R"("tool_choice":"auto")", "only allowed when 'tools'"},
      {R"("parallel_tool_calls":false)", "only allowed when 'tools'"},
      {R"("tools":[])", "minimum length 1"},
      {R"("max_completion_tokens":0)", "at least 1"},
      {R"("reasoning_effort":"low")", "not supported with this model"},
      {R"("max_tokens_to_sample":5)", "Unrecognized request argument"},
  };
  for (const MemberCase& c : member_cases) {
    // The conversation is valid, which leaves the added member as the only cause for an error.
    std::string error = ValidateChatCompletionsRequest(ParseOrNull(
        R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],)" + c.members + "}"));
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.members << ": " << error;
  }
}

}  // namespace
}  // namespace tapwise::provider
