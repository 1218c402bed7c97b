// Valid JSON numbers beyond the range of a double (the number cases of JSONTestSuite's valid
// set, as a small table here) travel through both routes and are read back by list and by id
// as they were written.
#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"
#include "json/value.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/proxy_process.h"

namespace tapwise {
namespace {

using namespace std::chrono_literals;
using testing::DoRequest;
using testing::FakeUpstream;
using testing::ProxyProcess;
using testing::Script;

constexpr char kAgentPrompt[] = "You are a careful helper that answers briefly.";
constexpr char kAnthropicAnswer[] =
    R"({"id":"msg_n","type":"message","role":"assistant","model":"claude-sonnet-4",)"
    R"("content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn","stop_sequence":null,)"
    R"("usage":{"input_tokens":1,"output_tokens":1}})";
constexpr char kOpenAIAnswer[] =
    R"({"id":"chatcmpl-n","model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant",)"
    R"("content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1}})";

// Every number literal that a double cannot hold, or holds only rounded.
const char* const kNumbers[] = {
    "123123e100000",  // y_number_huge_exp-like: the exponent alone overflows
    "1E400",
    "-1e-400",  // below the smallest double
    "-123123123123123123123123123123",
    "100000000000000000000000000000000000000000000000000",
    "1.5e+9999",
    "9007199254740993",  // 2^53 + 1: rounded by a double
};

// A request whose tool input holds the number; `agent` routes it to OpenAI.
std::string Body(const std::string& number, bool agent) {
  const std::string system =
      agent ? std::string(R"("system":[{"type":"text","text":")") + kAgentPrompt + R"("}],)" : "";
  return R"({"model":"claude-sonnet-4","max_tokens":16,)" + system +
         R"("messages":[{"role":"user","content":"go"},{"role":"assistant","content":[)"
         R"({"type":"tool_use","id":"toolu_n","name":"calc","input":{"n":)" +
         number +
         R"(}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_n",)"
         R"("content":"done"}]}],"tools":[{"name":"calc","input_schema":{"type":"object"}}]})";
}

testing::HeaderList Headers() {
  return {{"Host", "localhost"}, {"Content-Type", "application/json"}, {"x-api-key", "sk"}};
}

TEST(BigNumbersTest, AreForwardedStoredListedAndShownAsWritten) {
  FakeUpstream anthropic{Script::Json(200, kAnthropicAnswer)};
  FakeUpstream openai{Script::Json(200, kOpenAIAnswer)};
  ProxyProcess proxy;
  proxy.dir().Write("config.yaml", "subagents:\n  mappings:\n    helper: gpt-4o\n");
  proxy.dir().Write(".claude/agents/helper.md",
                    std::string("---\nname: helper\n---\n") + kAgentPrompt + "\n");
  ASSERT_TRUE(proxy.Start({{"ANTHROPIC_FORWARD_URL", anthropic.url()},
                           {"OPENAI_BASE_URL", openai.url()},
                           {"OPENAI_API_KEY", "sk-openai"}}))
      << proxy.process().Stderr();
  int sent = 0;
  for (const char* number : kNumbers) {
    for (bool agent : {false, true}) {
      SCOPED_TRACE(std::string(number) + (agent ? " to OpenAI" : " to Anthropic"));
      auto resp = DoRequest(proxy.port(), "POST", "/v1/messages", Headers(), Body(number, agent));
      ASSERT_TRUE(resp.has_value());
      EXPECT_EQ(resp->status, 200) << resp->body;
      ++sent;
      // The upstream got the literal: the body unchanged, or the translated tool call's
      // arguments.
      const auto& upstream = agent ? openai : anthropic;
      const std::string got = upstream.Requests().back().body;
      EXPECT_NE(
          got.find(agent ? std::string(R"({\"n\":)") + number : "\"n\":" + std::string(number)),
          std::string::npos)
          << got;

      auto listed =
          DoRequest(proxy.port(), "GET", "/api/requests?limit=1", {{"Host", "localhost"}});
      ASSERT_TRUE(listed.has_value());
      EXPECT_EQ(listed->status, 200);
      auto page = json::Parse(listed->body);
      ASSERT_TRUE(page.has_value()) << listed->body;
      EXPECT_EQ(page->Find("total")->as_number(), sent);
      ASSERT_EQ(page->Find("requests")->as_array().size(), 1u) << listed->body;
      EXPECT_NE(listed->body.find("\"n\":" + std::string(number)), std::string::npos);
      const std::string id = *page->Find("requests")->as_array()[0].FindString("requestId");

      auto one = DoRequest(proxy.port(), "GET", "/api/requests/" + id, {{"Host", "localhost"}});
      ASSERT_TRUE(one.has_value());
      EXPECT_EQ(one->status, 200) << one->body;
      EXPECT_NE(one->body.find("\"n\":" + std::string(number)), std::string::npos) << one->body;
      auto summaries = DoRequest(proxy.port(), "GET", "/api/requests?summary=true&limit=1",
                                 {{"Host", "localhost"}});
      ASSERT_TRUE(summaries.has_value());
      EXPECT_NE(summaries->body.find("\"id\":\"" + id + "\""), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tapwise
