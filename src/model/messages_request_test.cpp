/*
 * Checks how a request body is read for routing and how its model is replaced. Tables of bodies go
 * through ReadMessagesRequest, and the tests look at the routing fields, the request facts, the
 * model's byte span and the scrubbed text. The last test passes a span that was read from a body
 * to SpliceModel. That span indexes the original bytes, so it fits only the body it was read from.
 */
#include "model/messages_request.h"

#include <gtest/gtest.h>

namespace tapwise::model {
namespace {

// Any JSON object is a request the proxy passes on: members of unexpected kinds are passed
// over, and only what routing needs is read.
TEST(ReadMessagesRequestTest, ReadsWhatRoutingNeedsFromAnyObject) {
  struct Case {
    std::string body;
    std::string model;
    bool stream;
    // One entry for each element of a system array, so an element with no usable text still holds
    // its place as "". A system that is neither a string nor an array, such as {}, gives no
    // entries.
    std::vector<std::string> system_texts;
  } cases[] = {
      {R"({"model":"m","stream":true,"system":"be brief"})", "m", true, {"be brief"}},
      {R"({"system":[{"type":"text","text":"a","cache_control":{"type":"ephemeral","ttl":"1h"}},)"
       R"({"type":"text","text":"b"}]})",
       "",
       false,
       {"a", "b"}},
      {R"({"system":[{"type":"future","data":[1]},7,{"text":5}],"model":"m"})",
       "m",
       false,
       {"", "", ""}},
      {R"({"model":5,"stream":"yes","max_tokens":1.5,"temperature":"hot","system":{}})",
       "",
       false,
       {}},
      {R"({"model":"first","model":"second"})", "second", false, {}},
      {R"({"Model":"other case","mod\u0065l":"escaped key"})", "escaped key", false, {}},
      {R"({"messages":[{"role":"user","content":[{"type":"image","source":{}}]}]})", "", false, {}},
  };
  for (const Case& c : cases) {
    auto parsed = ReadMessagesRequest(c.body);
    ASSERT_TRUE(parsed.has_value()) << c.body << ": " << parsed.error().message();
    EXPECT_EQ(parsed->fields.Model, c.model) << c.body;
    EXPECT_EQ(parsed->fields.Stream, c.stream) << c.body;
    std::vector<std::string> texts;
    for (const auto& block : parsed->fields.System) texts.push_back(block.Text);
    EXPECT_EQ(texts, c.system_texts) << c.body;
    // These bodies are all valid UTF-8, so they can be stored as they stand and no second copy is
    // made.
    EXPECT_TRUE(parsed->scrubbed.empty()) << c.body;
  }
}

// The request's facts come from the same reading as routing's, as the facts reader gives
// them from the body text: the header's session before the metadata's.
TEST(ReadMessagesRequestTest, TheFactsAreReadInTheSamePass) {
  // The user_id carries the session after "_session_", here "meta". The system text marks a
  // subagent, and the assistant turn between the two user messages must not show up in either user
  // text.
  const std::string body =
      R"({"model":"m","metadata":{"user_id":"u_session_meta"},"system":"cc_is_subagent=true",)"
      R"("messages":[{"role":"user","content":"first"},{"role":"assistant","content":"ok"},)"
      R"({"role":"user","content":[{"type":"text","text":"last"}]}]})";
  // The empty map makes the reading fall back to the metadata; the second map names a session that
  // must win over it.
  for (const http::Headers::Map& headers :
       {http::Headers::Map{}, http::Headers::Map{{"X-Claude-Code-Session-Id", {"header"}}}}) {
    auto parsed = ReadMessagesRequest(body, headers);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_NE(parsed->facts, nullptr);
    const RequestFacts expected = ReadRequestFacts(body, headers);
    EXPECT_EQ(parsed->facts->session_id, headers.empty() ? "meta" : "header");
    EXPECT_EQ(parsed->facts->session_id, expected.session_id);
    EXPECT_TRUE(parsed->facts->is_subagent);
    EXPECT_EQ(parsed->facts->first_user_text, "first");
    EXPECT_EQ(parsed->facts->last_user_text, "last");
    EXPECT_EQ(parsed->facts->last_user_text, expected.last_user_text);
  }
}

TEST(ReadMessagesRequestTest, OnlyANonObjectIsRefused) {
  // Covers empty input, JSON of other kinds, an object cut short, a trailing comma, and a second
  // object after the first.
  for (const char* body : {"", "[]", "\"text\"", "null", "{", "{\"model\":\"m\",}", "{} {}"}) {
    EXPECT_FALSE(ReadMessagesRequest(body).has_value()) << body;
  }
}

TEST(ReadMessagesRequestTest, ModelSpanIndexesTheBodyItself) {
  struct Case {
    std::string body;
    std::string value;  // the text the span must cover; "" for none
  } cases[] = {
      {R"({"model":"m"})", R"("m")"},
      {"  \n {\"a\":1, \"model\" :\t\"claude\\u002d4\" }", R"("claude\u002d4")"},
      {R"({"model":"first","x":{"model":"nested"},"model":"last"})", R"("last")"},
      {R"({"model":null})", "null"},
      {R"({"x":{"model":"nested only"}})", ""},
      // Invalid UTF-8 before the model: the span still counts the body's own bytes.
      {"{\"text\":\"\xff\xfe\",\"model\":\"m\"}", R"("m")"},
  };
  for (const Case& c : cases) {
    auto parsed = ReadMessagesRequest(c.body);
    ASSERT_TRUE(parsed.has_value()) << c.body;
    // Without a span there is nothing to dereference, so the row ends here. A null model does have
    // a span, since the key is present.
    if (c.value.empty()) {
      EXPECT_FALSE(parsed->model_span.has_value()) << c.body;
      continue;
    }
    ASSERT_TRUE(parsed->model_span.has_value()) << c.body;
    // The range is half-open: in {"model":"m"} the value with its quotes is [9, 12), so substr(9,
    // 3) gives "m" quoted.
    auto [begin, end] = *parsed->model_span;
    EXPECT_EQ(c.body.substr(begin, end - begin), c.value) << c.body;
  }
}

TEST(ReadMessagesRequestTest, InvalidUTF8IsRecordedReplaced) {
  auto parsed = ReadMessagesRequest("{\"text\":\"a\xff\"}");
  ASSERT_TRUE(parsed.has_value());
  // The lone byte ff becomes the three bytes ef bf bd, which are U+FFFD in UTF-8; the rest is
  // kept.
  EXPECT_EQ(parsed->scrubbed, "{\"text\":\"a\xef\xbf\xbd\"}");
}

TEST(SpliceModelTest, ReplacesTheValueAndNothingElse) {
  // "old" stands twice, so a replacement by text search instead of by span would be caught by the
  // second one.
  const std::string body = "{ \"model\" : \"old\" , \"x\":\"old\"}";
  auto parsed = ReadMessagesRequest(body);
  ASSERT_TRUE(parsed && parsed->model_span);
  EXPECT_EQ(SpliceModel(body, *parsed->model_span, "new-model"),
            "{ \"model\" : \"new-model\" , \"x\":\"old\"}");
  EXPECT_EQ(SpliceModel(body, *parsed->model_span, "a\"b<"),
            "{ \"model\" : \"a\\\"b\\u003c\" , \"x\":\"old\"}");
}

}  // namespace
}  // namespace tapwise::model
