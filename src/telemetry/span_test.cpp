// The span of a record: ids, parent link, the GenAI attributes, errors and content.
#include "telemetry/span.h"

#include <gtest/gtest.h>

#include "json/document.h"
#include "model/json_lookup.h"
#include "telemetry/message_content.h"

namespace tapwise::telemetry {
namespace {

const std::string kBody =
    R"({"model":"claude-sonnet-4-5","max_tokens":1024,"temperature":0.5,)"
    R"("system":"be brief","messages":[{"role":"user","content":"my key is sk-ant-abcdefghijkl"}]})";
const std::string kAnswer =
    R"({"id":"msg_1","model":"claude-sonnet-4-5-20250929","stop_reason":"end_turn",)"
    R"("content":[{"type":"text","text":"noted"}],"usage":{"input_tokens":10,)"
    R"("output_tokens":3,"cache_read_input_tokens":100,"cache_creation_input_tokens":20}})";

store::KeyedRecord Keyed(const std::string& id, std::optional<model::ResponseLog> response) {
  store::KeyedRecord k;
  k.key = 7;
  k.record.RequestID = id;
  k.record.Timestamp = "2025-03-01T10:00:00Z";
  k.record.Body = kBody;
  k.record.Model = "claude-sonnet-4-5";
  k.record.Headers = {{"X-Claude-Code-Session-Id", {"sess-1"}}};
  k.record.User = "alice@laptop";
  k.record.Response = std::move(response);
  return k;
}

model::ResponseLog Answer(int status, std::string body, std::string failure = "") {
  model::ResponseLog r;
  r.StatusCode = status;
  r.Body = std::move(body);
  r.ResponseTime = 1500;
  r.Failure = std::move(failure);
  return r;
}

// Error answers are kept as text, as the relay records them.
model::ResponseLog ErrorAnswer(int status, std::string text) {
  model::ResponseLog r = Answer(status, "");
  r.BodyText = std::move(text);
  return r;
}

store::RequestFactsRow Facts() {
  store::RequestFactsRow f;
  f.session_id = "sess-1";
  f.agent = "Explore";
  f.status_code = 200;
  f.ttfb_ms = 300;
  f.cost_usd = 0.25;
  return f;
}

std::string Text(const Span& s, std::string_view key) {
  const AttributeValue* v = s.Find(key);
  return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "<none>";
}

std::optional<int64_t> Int(const Span& s, std::string_view key) {
  const AttributeValue* v = s.Find(key);
  if (!v || !std::holds_alternative<int64_t>(*v)) return std::nullopt;
  return std::get<int64_t>(*v);
}

TEST(SpanTest, AnsweredRequestFollowsTheGenAIConventions) {
  store::KeyedRecord k = Keyed("req-1", Answer(200, kAnswer));
  k.parent_id = "req-0";
  const store::RequestFactsRow facts = Facts();
  const Span s = BuildSpan(k, &facts, {});

  EXPECT_EQ(s.trace_id, TraceIdFor("sess-1", "other-request"));  // the session's trace
  EXPECT_EQ(s.trace_id.size(), 32u);
  EXPECT_EQ(s.span_id, SpanIdFor("req-1"));
  EXPECT_EQ(s.parent_span_id, SpanIdFor("req-0"));
  EXPECT_EQ(s.name, "chat claude-sonnet-4-5");
  EXPECT_EQ(s.kind, kSpanKindClient);
  EXPECT_EQ(s.start_ns, 1740823200LL * 1'000'000'000);
  EXPECT_EQ(s.end_ns - s.start_ns, 1500LL * 1'000'000);
  EXPECT_EQ(s.status_code, kStatusUnset);

  EXPECT_EQ(Text(s, "gen_ai.operation.name"), "chat");
  EXPECT_EQ(Text(s, "gen_ai.provider.name"), "anthropic");
  EXPECT_EQ(Text(s, "gen_ai.system"), "anthropic");
  EXPECT_EQ(Text(s, "gen_ai.request.model"), "claude-sonnet-4-5");
  EXPECT_EQ(Text(s, "gen_ai.response.model"), "claude-sonnet-4-5-20250929");
  EXPECT_EQ(Text(s, "gen_ai.response.id"), "msg_1");
  EXPECT_EQ(Text(s, "gen_ai.conversation.id"), "sess-1");
  EXPECT_EQ(Text(s, "gen_ai.agent.name"), "Explore");
  EXPECT_EQ(Int(s, "gen_ai.request.max_tokens"), 1024);
  EXPECT_EQ(Int(s, "gen_ai.usage.input_tokens"), 130);  // every kind of input
  EXPECT_EQ(Int(s, "gen_ai.usage.output_tokens"), 3);
  EXPECT_EQ(Int(s, "gen_ai.usage.cache_read.input_tokens"), 100);
  EXPECT_EQ(Int(s, "gen_ai.usage.cache_creation.input_tokens"), 20);
  EXPECT_EQ(Int(s, "http.response.status_code"), 200);
  const AttributeValue* reasons = s.Find("gen_ai.response.finish_reasons");
  ASSERT_NE(reasons, nullptr);
  EXPECT_EQ(std::get<std::vector<std::string>>(*reasons), std::vector<std::string>{"end_turn"});
  ASSERT_NE(s.Find("tapwise.cost_usd"), nullptr);
  EXPECT_DOUBLE_EQ(std::get<double>(*s.Find("tapwise.cost_usd")), 0.25);
  EXPECT_FALSE(std::get<bool>(*s.Find("tapwise.cost_estimated")));
  EXPECT_EQ(s.Find("error.type"), nullptr);

  ASSERT_EQ(s.events.size(), 1u);  // content is not captured by default
  EXPECT_EQ(s.events[0].name, "tapwise.first_byte");
  EXPECT_EQ(s.events[0].time_ns - s.start_ns, 300LL * 1'000'000);
}

TEST(SpanTest, ErrorsCarryTheirType) {
  struct Case {
    const char* name;
    std::optional<model::ResponseLog> response;
    std::string error_type;
  };
  const Case cases[] = {
      {"upstream error body",
       ErrorAnswer(429, R"({"type":"error","error":{"type":"rate_limit_error"}})"),
       "rate_limit_error"},
      {"error without a body type", ErrorAnswer(502, "Bad Gateway"), "502"},
      {"stream ended by an error event",
       Answer(200, kAnswer, R"({"reason":"error_event","error":{"type":"overloaded_error"}})"),
       "overloaded_error"},
      {"stream cut", Answer(200, kAnswer, R"({"reason":"cut","error":{"type":"api_error"}})"),
       "cut"},
      {"no upstream answer",
       Answer(500, R"({"error":"Failed"})", R"({"reason":"forward","error":{"type":"api_error"}})"),
       "forward"},
      {"no answer recorded", std::nullopt, "no_answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const store::RequestFactsRow facts = Facts();
    const Span s = BuildSpan(Keyed("r", c.response), &facts, {});
    EXPECT_EQ(Text(s, "error.type"), c.error_type);
    EXPECT_EQ(s.status_code, kStatusError);
    EXPECT_FALSE(s.status_message.empty());
    // A cost from an answer cut short is an estimate from part of its usage.
    const AttributeValue* estimated = s.Find("tapwise.cost_estimated");
    ASSERT_NE(estimated, nullptr);
    EXPECT_EQ(std::get<bool>(*estimated), !c.response || !c.response->Failure.empty());
  }
}

TEST(SpanTest, TracesAndProvidersFollowTheRecord) {
  store::KeyedRecord alone = Keyed("solo", Answer(200, kAnswer));
  alone.record.Headers.clear();
  const Span s = BuildSpan(alone, nullptr, {});
  EXPECT_EQ(s.trace_id, TraceIdFor("", "solo"));
  EXPECT_NE(s.trace_id, TraceIdFor("", "other"));
  EXPECT_EQ(s.parent_span_id, "");
  EXPECT_EQ(s.Find("gen_ai.conversation.id"), nullptr);
  EXPECT_EQ(s.Find("tapwise.cost_usd"), nullptr);

  store::KeyedRecord routed = Keyed("r2", Answer(200, kAnswer));
  routed.record.RoutedModel = "gpt-4o";
  const Span o = BuildSpan(routed, nullptr, {});
  EXPECT_EQ(Text(o, "gen_ai.provider.name"), "openai");
  EXPECT_EQ(Text(o, "gen_ai.request.model"), "claude-sonnet-4-5");
  EXPECT_EQ(Text(o, "tapwise.routed_model"), "gpt-4o");
}

TEST(SpanTest, CapturedContentIsTheConventionsShapeWithSecretsRedacted) {
  const Span s = BuildSpan(Keyed("r", Answer(200, kAnswer)), nullptr, {.capture_content = true});
  ASSERT_EQ(s.events.size(), 1u);
  const SpanEvent& e = s.events[0];
  EXPECT_EQ(e.name, kContentEventName);
  auto attr = [&](std::string_view key) {
    for (const Attribute& a : e.attributes) {
      if (a.key == key) return std::get<std::string>(a.value);
    }
    return std::string("<none>");
  };
  EXPECT_EQ(attr("gen_ai.system_instructions"), R"([{"type":"text","content":"be brief"}])");
  EXPECT_EQ(attr("gen_ai.input.messages"),
            R"([{"role":"user","parts":[{"type":"text","content":"my key is [REDACTED]"}]}])");
  EXPECT_EQ(attr("gen_ai.output.messages"),
            R"([{"role":"assistant","parts":[{"type":"text","content":"noted"}],)"
            R"("finish_reason":"end_turn"}])");
}

TEST(SpanTest, ContentPartsByBlockType) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("hello")", R"([{"type":"text","content":"hello"}])"},
      {R"([{"type":"tool_use","id":"t1","name":"Read","input":{"path":"Bearer abcdefghijk"}}])",
       R"([{"type":"tool_call","id":"t1","name":"Read","arguments":{"path":"Bearer [REDACTED]"}}])"},
      {R"([{"type":"tool_result","tool_use_id":"t1","content":"ok"}])",
       R"([{"type":"tool_call_response","id":"t1","response":"ok"}])"},
      {R"([{"type":"thinking","thinking":"hmm","signature":"x"}])",
       R"([{"type":"reasoning","content":"hmm"}])"},
      {R"([{"type":"image","source":{"type":"base64","data":"AAAA"}}])", R"([{"type":"image"}])"},
      {"not json", "[]"},
  };
  for (const auto& [content, parts] : cases) {
    EXPECT_EQ(PartsJSON(content), parts) << content;
  }
}

TEST(SpanTest, ExportRequestUsesTheOtlpJsonEncoding) {
  const store::RequestFactsRow facts = Facts();
  store::KeyedRecord k = Keyed("req-1", Answer(200, kAnswer));
  k.parent_id = "req-0";
  const std::string body =
      EncodeExportRequest({{"service.name", std::string("tapwise")}}, {BuildSpan(k, &facts, {})});
  auto doc = json::Document::Parse(body);
  ASSERT_TRUE(doc) << body;
  const std::string text(doc->text());
  for (
      const char* part : {
          R"("resource":{"attributes":[{"key":"service.name","value":{"stringValue":"tapwise"}}]})",
          R"("startTimeUnixNano":"1740823200000000000")",
          R"("endTimeUnixNano":"1740823201500000000")",
          R"("kind":3)",
          R"({"key":"gen_ai.usage.output_tokens","value":{"intValue":"3"}})",
          R"({"key":"tapwise.cost_usd","value":{"doubleValue":0.25}})",
          R"({"key":"tapwise.cost_estimated","value":{"boolValue":false}})",
          R"({"key":"gen_ai.response.finish_reasons","value":{"arrayValue":{"values":[{"stringValue":"end_turn"}]}}})",
          R"("status":{"code":0})",
      }) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin " << text;
  }
  EXPECT_NE(text.find(R"("parentSpanId":")" + SpanIdFor("req-0") + "\""), std::string::npos);
}

}  // namespace
}  // namespace tapwise::telemetry
