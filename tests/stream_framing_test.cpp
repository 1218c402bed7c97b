// An event stream reaches the client through the built program byte for byte as the upstream
// framed it (multi-line data, id, retry and comment lines, CRLF, blank lines where they
// were, however the bytes were split into reads), and the record reads the events as a
// client would: a multi-line event's data joined by line feeds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.h"
#include "json/value.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/proxy_process.h"

namespace tapwise {
namespace {

using testing::DoRequest;
using testing::FakeUpstream;
using testing::ProxyProcess;
using testing::Script;

constexpr char kStreamBody[] =
    R"({"model":"claude-sonnet-4","max_tokens":8,"stream":true,"messages":[]})";

// Every kind of line an upstream may send; the block start's data spans two lines.
constexpr char kStream[] =
    ": a comment before anything\n"
    "retry: 3000\n"
    "id: 1\n"
    "event: message_start\n"
    R"(data: {"type":"message_start","message":{"id":"msg_f","type":"message",)"
    R"("role":"assistant","model":"claude-sonnet-4","content":[],"stop_reason":null,)"
    R"("stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":1}}})"
    "\n\n"
    "id: 2\n"
    "event: content_block_start\n"
    R"(data: {"type":"content_block_start","index":0,)"
    "\n"
    R"(data: "content_block":{"type":"text","text":""}})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data:{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})"
    "\n\n"
    ":\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta",)"
    "\n"
    R"(data: "text":"lo"}})"
    "\n\n"
    "event: content_block_stop\n"
    R"(data: {"type":"content_block_stop","index":0})"
    "\n\n"
    "event: message_delta\n"
    R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
    R"("usage":{"output_tokens":2}})"
    "\n\n"
    "event: message_stop\n"
    R"(data: {"type":"message_stop"})"
    "\n\n";

std::string WithCRLF(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The text in pieces of 1, 2, ... 7 bytes, over and over.
std::vector<std::string> Pieces(const std::string& text) {
  std::vector<std::string> pieces;
  for (size_t at = 0, size = 1; at < text.size(); at += size, size = size % 7 + 1) {
    pieces.push_back(text.substr(at, size));
  }
  return pieces;
}

json::Value NewestRecord(int port) {
  auto resp = DoRequest(port, "GET", "/api/requests?limit=1", {{"Host", "localhost"}});
  EXPECT_TRUE(resp.has_value());
  auto history = json::Parse(resp ? resp->body : "");
  const json::Value* list = history ? history->Find("requests") : nullptr;
  if (!list || !list->is_array() || list->as_array().empty()) return json::Value();
  return list->as_array().front();
}

TEST(StreamFramingTest, TheClientGetsTheStreamAsTheUpstreamFramedIt) {
  struct Case {
    const char* name;
    std::string sent;
    std::vector<std::string> pieces;
    std::string relayed;  // what the client must get
  } cases[] = {
      {"whole", kStream, {kStream}, kStream},
      {"CRLF", WithCRLF(kStream), {WithCRLF(kStream)}, WithCRLF(kStream)},
      {"reads of 1 to 7 bytes", kStream, Pieces(kStream), kStream},
      {"CRLF in reads of 1 to 7 bytes", WithCRLF(kStream), Pieces(WithCRLF(kStream)),
       WithCRLF(kStream)},
      // The last event without its blank line is still finished for the client.
      {"no blank line at the end",
       std::string(kStream, sizeof(kStream) - 3),
       {std::string(kStream, sizeof(kStream) - 3)},
       kStream},
  };
  FakeUpstream upstream;
  ProxyProcess proxy;
  ASSERT_TRUE(proxy.Start({{"ANTHROPIC_FORWARD_URL", upstream.url()}})) << proxy.process().Stderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream.SetScript(Script::Events(c.pieces));
    auto resp =
        DoRequest(proxy.port(), "POST", "/v1/messages",
                  {{"Host", "localhost"}, {"Content-Type", "application/json"}}, kStreamBody);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.relayed);

    json::Value record = NewestRecord(proxy.port());
    const json::Value* response = record.Find("response");
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->Find("failure"), nullptr);
    // The record holds each data line as it came, and the message the events add up to.
    const json::Value* chunks = response->Find("streamingChunks");
    ASSERT_NE(chunks, nullptr);
    ASSERT_EQ(chunks->as_array().size(), 9u);
    EXPECT_EQ(chunks->as_array()[1].as_string(),
              R"(data: {"type":"content_block_start","index":0,)");
    const json::Value* body = response->Find("body");
    ASSERT_NE(body, nullptr);
    const json::Value* content = body->Find("content");
    ASSERT_TRUE(content && content->is_array());
    ASSERT_EQ(content->as_array().size(), 1u);
    EXPECT_EQ(*content->as_array()[0].FindString("text"), "Hello");
    EXPECT_EQ(*body->FindString("stop_reason"), "end_turn");
    EXPECT_EQ(body->Find("usage")->Find("output_tokens")->as_number(), 2);
  }
}

}  // namespace
}  // namespace tapwise
