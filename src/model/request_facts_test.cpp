/*
 * Feeds hand-written JSON to ReadRequestFacts, AssignAgent, ReadAnswerFacts and FactsOf and
 * compares the results with fixed values. Request tests build their bodies mostly with Body() from
 * shared fragments, read the facts, and in one test pass those facts to AssignAgent with a list of
 * earlier Agent calls. Answer tests fill a ResponseLog by hand or, for a stream, let a
 * StreamAccumulator fill it before the facts are read. Nothing mutable is shared between tests, so
 * they can run in any order.
 */
#include "model/request_facts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/answer_facts.h"
#include "model/stream_accumulator.h"

namespace tapwise::model {
namespace {

// This is a bare "system" member without enclosing braces, because Body() splices it into an
// object. The 5000 filler characters make the prompt long: a case below expects a request without
// tools to count as "main" with this prompt, while a one-sentence prompt without tools is
// "utility".
const std::string kMainSystem =
    R"("system":[{"type":"text","text":"x-anthropic-billing-header: cc_version=2.0"},)"
    R"({"type":"text","text":"You are Claude Code. )" +
    std::string(5000, 'x') + R"("}])";
// A bare member like kMainSystem, to be passed to Body() or replaced by an empty string for a
// request without tools.
const std::string kTools = R"("tools":[{"name":"Agent","input_schema":{"type":"object"}}])";

// The arguments differ in shape: system and tools bring their own keys, while messages and
// metadata are bare values whose keys are added here. Empty tools or metadata drop the member
// together with its comma. system must not be empty, since the comma before it is always written
// and the result would not parse.
std::string Body(const std::string& system, const std::string& tools, const std::string& messages,
                 const std::string& metadata = "") {
  std::string b = "{\"model\":\"claude-sonnet-4-5\"," + system;
  if (!tools.empty()) b += "," + tools;
  if (!metadata.empty()) b += ",\"metadata\":" + metadata;
  return b + ",\"messages\":" + messages + "}";
}

// The header is preferred, then metadata.user_id, which comes in two forms: plain text whose part
// after "session_" is the id, or a JSON object encoded inside the string. So
// "user_ab_account_cd_session_5f2e-11" gives "5f2e-11", and "user_ab" gives an empty id rather
// than the whole value.
TEST(RequestFactsTest, SessionFromHeaderElseUserID) {
  const std::string messages = R"([{"role":"user","content":"hi"}])";
  struct Case {
    const char* name;
    http::Headers::Map headers;
    std::string metadata;
    std::string session;
  } cases[] = {
      {"header wins",
       {{"X-Claude-Code-Session-Id", {"s-header"}}},
       R"({"user_id":"user_ab_account_cd_session_s-meta"})",
       "s-header"},
      {"header in any case", {{"x-claude-code-session-id", {"s-lower"}}}, "", "s-lower"},
      {"user_id session part",
       {},
       R"({"user_id":"user_ab_account_cd_session_5f2e-11"})",
       "5f2e-11"},
      {"user_id as JSON",
       {},
       R"({"user_id":"{\"device_id\":\"d\",\"session_id\":\"s-json\"}"})",
       "s-json"},
      {"user_id without session", {}, R"({"user_id":"user_ab"})", ""},
      {"nothing", {}, "", ""},
  };
  // The case name is streamed into the message because the line of a failing EXPECT is the same
  // for all cases.
  for (const Case& c : cases) {
    RequestFacts f = ReadRequestFacts(Body(kMainSystem, kTools, messages, c.metadata), c.headers);
    EXPECT_EQ(f.session_id, c.session) << c.name;
  }
}

TEST(RequestFactsTest, AgentOfEachKindOfRequest) {
  // The cc_is_subagent=true mark in the first system block sets this prompt apart from the main
  // one. Tools are sent with it in the cases below, so the utility rule is not what decides them.
  const std::string sub_system =
      R"("system":[{"type":"text","text":"x-anthropic-billing-header: cc_is_subagent=true"},)"
      R"({"type":"text","text":"You are an agent for Claude Code."}])";
  // The handed-over prompt stands in the first user turn; the last one carries only a tool result.
  // A match against the calls below therefore has to use the first turn.
  const std::string history =
      R"([{"role":"user","content":[{"type":"text","text":"Find the tests"}]},)"
      R"({"role":"assistant","content":[{"type":"text","text":"ok"}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"done"}]}])";
  // The first and last calls have the same type and prompt, so only the id tells which one was
  // matched. Expecting toolu_2 pins the rule that the later entry in the list wins over toolu_old.
  const std::vector<AgentCall> calls = {
      {"toolu_old", "Explore", "Find the tests"},
      {"toolu_1", "general-purpose", "Other work"},
      {"toolu_2", "Explore", "Find the tests"},
  };
  // A non-empty mapped name is the routing result handed to AssignAgent. The "mapped agent wins"
  // case reuses a body that would match toolu_2 and still expects an empty parent, so a mapped
  // agent suppresses the link as well as the type.
  struct Case {
    const char* name;
    std::string body;
    std::string mapped;
    std::string agent;
    std::string parent;
  } cases[] = {
      {"main", Body(kMainSystem, kTools, history), "", "main", ""},
      {"mapped agent wins", Body(sub_system, kTools, history), "reviewer", "reviewer", ""},
      {"subagent: the latest matching call", Body(sub_system, kTools, history), "", "Explore",
       "toolu_2"},
      // The client puts its reminders (environment, model, date) before the handed-over
      // prompt, in blocks of their own or in front of the prompt's block.
      {"subagent: reminders before the prompt",
       Body(
           sub_system, kTools,
           R"([{"role":"user","content":[)"
           R"({"type":"text","text":"<system-reminder>\n# Environment\n</system-reminder>"},)"
           R"({"type":"text","text":"<system-reminder>\nYou are powered by Haiku 4.5.\n</system-reminder>"},)"
           R"({"type":"text","text":"<system-reminder>Today's date is 2027-01-01.</system-reminder>\n"},)"
           R"({"type":"text","text":"Find the tests"}]}])"),
       "", "Explore", "toolu_2"},
      {"subagent: a reminder in the prompt's own block",
       Body(
           sub_system, kTools,
           R"([{"role":"user","content":"<system-reminder>x</system-reminder>\nFind the tests\n"}])"),
       "", "Explore", "toolu_2"},
      {"subagent without its call",
       Body(sub_system, kTools, R"([{"role":"user","content":"Unknown task"}])"), "", "subagent",
       ""},
      {"utility: short system, no tools",
       Body(R"("system":[{"type":"text","text":"Summarize this coding session in 5 words"}])", "",
            R"([{"role":"user","content":"hello"}])"),
       "", "utility", ""},
      {"long system without tools is main", Body(kMainSystem, "", history), "", "main", ""},
      {"no system at all is main", R"({"messages":[{"role":"user","content":"x"}]})", "", "main",
       ""},
  };
  for (const Case& c : cases) {
    // Headers are left empty, so the assignment rests on the body, the mapped name and the calls
    // alone.
    RequestFacts f = ReadRequestFacts(c.body, {});
    AgentAssignment a = AssignAgent(f, c.mapped, calls);
    EXPECT_EQ(a.agent, c.agent) << c.name;
    EXPECT_EQ(a.parent_tool_use_id, c.parent) << c.name;
  }
}

// The texts of a turn are its tool results and text blocks joined by a newline, so "result text"
// and "more" become "result text\nmore". Reminder blocks are cut out before the text is kept.
TEST(RequestFactsTest, FirstAndLastUserTurn) {
  RequestFacts f = ReadRequestFacts(
      Body(kMainSystem, kTools,
           R"([{"role":"user","content":"first prompt"},)"
           R"({"role":"assistant","content":"answer"},)"
           R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t",)"
           R"("content":[{"type":"text","text":"result text"}]},{"type":"text","text":"more"}]}])"),
      {});
  EXPECT_EQ(f.first_user_text, "first prompt");
  EXPECT_EQ(f.last_user_text, "result text\nmore");
  // Here the reminder fills a whole block in the first turn and trails the output in the last. The
  // newline before the trailing one must go too, which is why "12 lines" is expected without a
  // line end.
  RequestFacts reminded = ReadRequestFacts(
      Body(kMainSystem, kTools,
           R"([{"role":"user","content":[{"type":"text","text":"<system-reminder>)"
           R"(Attribution for git commits</system-reminder>"},{"type":"text","text":"fix it"}]},)"
           R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":)"
           R"("12 lines\n<system-reminder>Keep going</system-reminder>"}]}])"),
      {});
  EXPECT_EQ(reminded.first_user_text, "fix it");
  EXPECT_EQ(reminded.last_user_text, "12 lines");
  // A body that does not parse must not lose what the headers say: the session is still set and
  // the other facts keep their defaults.
  RequestFacts broken = ReadRequestFacts("not json", {{"X-Claude-Code-Session-Id", {"s"}}});
  EXPECT_EQ(broken.session_id, "s");
  EXPECT_FALSE(broken.is_subagent);
}

// The cache creation total of 700 is the sum of its two parts, 200 and 500, and the three values
// are read into separate fields.
TEST(AnswerFactsTest, WholeAnswer) {
  ResponseLog r;
  r.StatusCode = 200;
  r.Headers = {{"Request-Id", {"req_011"}}};
  r.Body =
      R"({"id":"msg_01","type":"message","model":"claude-sonnet-4-5","stop_reason":"tool_use",)"
      R"("content":[{"type":"text","text":"Looking."},{"type":"tool_use","id":"toolu_9",)"
      R"("name":"Agent","input":{"subagent_type":"Explore","prompt":"Find it","description":"d"}}],)"
      R"("usage":{"input_tokens":12,"output_tokens":34,"cache_read_input_tokens":5000,)"
      R"("cache_creation_input_tokens":700,"cache_creation":{"ephemeral_5m_input_tokens":200,)"
      R"("ephemeral_1h_input_tokens":500}}})";
  AnswerFacts f = ReadAnswerFacts(r);
  EXPECT_EQ(f.message_id, "msg_01");
  EXPECT_EQ(f.stop_reason, "tool_use");
  EXPECT_EQ(f.upstream_request_id, "req_011");
  // ASSERT rather than EXPECT, because the lines below dereference the optional and must not run
  // when it is empty.
  ASSERT_TRUE(f.usage);
  EXPECT_EQ(f.usage->input, 12);
  EXPECT_EQ(f.usage->output, 34);
  EXPECT_EQ(f.usage->cache_read, 5000);
  EXPECT_EQ(f.usage->cache_creation, 700);
  EXPECT_EQ(f.usage->cache_creation_5m, 200);
  EXPECT_EQ(f.usage->cache_creation_1h, 500);
  EXPECT_EQ(f.text, "Looking.");
  ASSERT_EQ(f.agent_calls.size(), 1u);
  EXPECT_EQ(f.agent_calls[0].tool_use_id, "toolu_9");
  EXPECT_EQ(f.agent_calls[0].subagent_type, "Explore");
  EXPECT_EQ(f.agent_calls[0].prompt, "Find it");
  // Tool inputs are kept as the tool's name, a space and the input's JSON, so a search for a tool
  // and its first key finds them.
  EXPECT_NE(f.tool_inputs.find("Agent {\"subagent_type\""), std::string::npos);
}

// A stream's events are read once, by the accumulator; the facts come from the message it
// assembled, as a whole answer's do.
TEST(AnswerFactsTest, StreamedAnswer) {
  ResponseLog r;
  r.IsStreaming = true;
  // The lines come with "data: ", with "data:" and with no prefix, and all three must reach the
  // same parser. The "not json" line sits between good events to show that it is skipped without
  // ending the message.
  const std::vector<std::string> lines = {
      R"(data: {"type":"message_start","message":{"id":"msg_s","model":"claude-haiku-4-5",)"
      R"("usage":{"input_tokens":3,"cache_read_input_tokens":40,"output_tokens":1}}})",
      R"(data:{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use",)"
      R"("id":"toolu_s","name":"Task","input":{}}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta",)"
      R"("partial_json":"{\"subagent_type\":\"Plan\","}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta",)"
      R"("partial_json":"\"prompt\":\"Plan it\"}"}})",
      "not json",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":77}})",
      R"({"type":"message_stop"})",
  };
  StreamAccumulator accumulator;
  for (const std::string& line : lines) accumulator.Observe(line);
  // FillRecord has to come before ReadAnswerFacts, since it is what puts the assembled message
  // into the record's body.
  accumulator.FillRecord(r);
  AnswerFacts f = ReadAnswerFacts(r);
  EXPECT_EQ(f.message_id, "msg_s");
  EXPECT_EQ(f.model, "claude-haiku-4-5");
  EXPECT_EQ(f.stop_reason, "end_turn");
  ASSERT_TRUE(f.usage);
  EXPECT_EQ(f.usage->input, 3);
  EXPECT_EQ(f.usage->cache_read, 40);
  // The final count of 77 replaces the 1 from message_start, while input and cache_read keep their
  // first values because message_delta does not mention them.
  EXPECT_EQ(f.usage->output, 77);
  // A counter the stream never sent stays absent; it is not reported as zero.
  EXPECT_FALSE(f.usage->cache_creation_5m);
  EXPECT_EQ(f.text, "Hello");
  ASSERT_EQ(f.agent_calls.size(), 1u);
  EXPECT_EQ(f.agent_calls[0].subagent_type, "Plan");
  // The two partial_json pieces only parse once joined, as {"subagent_type":"Plan","prompt":"Plan
  // it"}.
  EXPECT_EQ(f.agent_calls[0].prompt, "Plan it");
}

// The body is valid JSON but no message, so usage must be absent instead of a set of zeros.
TEST(AnswerFactsTest, ErrorAnswerHasNoUsage) {
  ResponseLog r;
  r.StatusCode = 429;
  r.Body = R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})";
  AnswerFacts f = ReadAnswerFacts(r);
  EXPECT_FALSE(f.usage);
  EXPECT_TRUE(f.message_id.empty());
}

}  // namespace
}  // namespace tapwise::model

namespace tapwise::model {
namespace {

// The facts a relay read with the answer are taken as they are; without them the record is
// read.
TEST(AnswerFactsTest, HandedOverFactsAreNotReadAgain) {
  ResponseLog r;
  r.Body = R"({"id":"msg_in_body","usage":{"input_tokens":1,"output_tokens":1}})";
  EXPECT_EQ(FactsOf(r).message_id, "msg_in_body");
  auto handed = std::make_shared<AnswerFacts>();
  handed->message_id = "msg_handed";
  // The body still says "msg_in_body", so a different id afterwards proves that the handed-over
  // facts take precedence over it.
  r.Facts = handed;
  EXPECT_EQ(FactsOf(r).message_id, "msg_handed");
}

}  // namespace
}  // namespace tapwise::model
