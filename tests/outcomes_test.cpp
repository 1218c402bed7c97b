// Every request the built proxy takes ends with an outcome in its record, however the
// upstream or the client fails: the client's status, the record's failure reason, and the
// error counts of the stats, the session listing and the status filter.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/managed_proxy.h"
#include "support/process.h"
#include "support/reliability.h"

namespace tapwise {
namespace {

using namespace std::chrono_literals;
using testing::DoRequest;
using testing::FakeUpstream;
using testing::HeaderList;
using testing::HttpTestClient;
using testing::ManagedProxy;
using testing::Script;
namespace rel = testing::reliability;

constexpr char kSession[] = "5e55-0000-outcomes";

HeaderList SessionHeaders() {
  HeaderList headers = rel::JsonHeaders();
  headers.emplace_back("X-Claude-Code-Session-Id", kSession);
  return headers;
}

std::optional<json::Value> GetJSON(int port, const std::string& target) {
  auto resp = DoRequest(static_cast<uint16_t>(port), "GET", target, {{"Host", "localhost"}});
  if (!resp || resp->status != 200) return std::nullopt;
  return rel::ParseJson(resp->body);
}

double Number(const json::Value* v) { return v && v->is_number() ? v->as_number() : -1; }

// What the client saw of one exchange.
struct Seen {
  int status = 0;
};

// How a case drives its exchange: plain round trip, or a stream that the proxy cuts, the
// client leaves or the proxy's kill ends half-way.
enum class Drive { kRoundTrip, kCut, kClientLeaves, kKilled };

struct Case {
  const char* name;
  std::function<std::string(FakeUpstream&)> upstream_url;  // the Anthropic upstream to use
  Script script;
  bool stream;
  Drive drive;
  int client_status;
  const char* reason;
  int record_status;
};

Script SlowStream() {
  // The first event at once, the rest far apart: the stream is surely still flowing.
  return Script::Events(rel::AnthropicEvents(3), 20s);
}

Script HeadLate() {
  Script s = Script::Json(200, rel::kWholeAnswer);
  s.head_delay = 5s;
  return s;
}

Script ResetBeforeHead() {
  Script s = Script::Json(200, rel::kWholeAnswer);
  s.reset_before_head = true;
  return s;
}

std::string Fake(FakeUpstream& f) { return f.url(); }

// Starts the stream, reads its head and first event, then lets `end` end it.
Seen HalfAStream(ManagedProxy& proxy, FakeUpstream& upstream,
                 const std::function<void(HttpTestClient&)>& end) {
  auto client = HttpTestClient::Connect(static_cast<uint16_t>(proxy.port()));
  EXPECT_TRUE(client.has_value());
  if (!client) return {};
  EXPECT_TRUE(
      (*client)->Send("POST", "/v1/messages", SessionHeaders(), rel::MessagesBody("half", true)));
  auto head = (*client)->ReadHead(5s);
  EXPECT_TRUE(head.has_value());
  if (!head) return {};
  auto line = (*client)->ReadBodyLine(5s);
  EXPECT_TRUE(line.has_value());
  EXPECT_TRUE(upstream.WaitForRequests(1, 5s));
  end(**client);
  return {head->status};
}

TEST(OutcomeTest, EveryFailedRequestIsRecordedWithItsReasonAndCountedAsAnError) {
  const Case cases[] = {
      {"refused",
       [](FakeUpstream&) { return "http://127.0.0.1:" + std::to_string(testing::FreePort()); },
       {},
       false,
       Drive::kRoundTrip,
       500,
       "forward",
       500},
      {"reset before the head", Fake, ResetBeforeHead(), false, Drive::kRoundTrip, 500, "forward",
       500},
      {"DNS failure",
       [](FakeUpstream&) { return std::string("http://tapwise-nowhere.invalid"); },
       {},
       true,
       Drive::kRoundTrip,
       500,
       "forward",
       500},
      {"TLS failure",
       [](FakeUpstream& f) { return "https://127.0.0.1:" + std::to_string(f.port()); },
       Script::Json(200, rel::kWholeAnswer), false, Drive::kRoundTrip, 500, "forward", 500},
      {"head time-out", Fake, HeadLate(), false, Drive::kRoundTrip, 500, "forward", 500},
      {"silence mid-stream", Fake, SlowStream(), true, Drive::kCut, 200, "cut", 200},
      {"client gone mid-stream", Fake, SlowStream(), true, Drive::kClientLeaves, 200, "client_gone",
       200},
      {"kill -9 mid-stream, then restart", Fake, SlowStream(), true, Drive::kKilled, 200,
       "interrupted", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream upstream(c.script);
    testing::TempDir dir;
    ManagedProxy proxy(
        TAPWISE_BINARY, dir.path(),
        {{"ANTHROPIC_FORWARD_URL", c.upstream_url(upstream)}, {"UPSTREAM_TIMEOUT", "1s"}});
    ASSERT_TRUE(proxy.Start()) << proxy.Stderr();

    Seen seen;
    if (c.drive == Drive::kRoundTrip) {
      auto resp = DoRequest(static_cast<uint16_t>(proxy.port()), "POST", "/v1/messages",
                            SessionHeaders(), rel::MessagesBody("outcome", c.stream), 10s);
      ASSERT_TRUE(resp.has_value());
      seen.status = resp->status;
    } else if (c.drive == Drive::kCut) {
      seen = HalfAStream(proxy, upstream,
                         [](HttpTestClient& client) { EXPECT_TRUE(client.WaitClosed(5s)); });
    } else if (c.drive == Drive::kClientLeaves) {
      seen = HalfAStream(proxy, upstream, [](HttpTestClient& client) { client.Close(); });
    } else {
      // A read lets the queued request row land first; then the kill leaves it unanswered.
      seen = HalfAStream(proxy, upstream, [&](HttpTestClient&) {
        EXPECT_EQ(rel::HistoryTotal(proxy.port()), 1);
        proxy.Kill();
      });
      ASSERT_TRUE(proxy.Start()) << proxy.Stderr();
      const std::string said = proxy.Stdout() + proxy.Stderr();
      EXPECT_NE(said.find("marked interrupted: 1"), std::string::npos) << said;
    }
    EXPECT_EQ(seen.status, c.client_status);

    // A client that left is answered in the record once the relay notices it.
    std::optional<json::Value> record;
    for (int i = 0; i < 100; ++i) {
      record = rel::NewestRecord(proxy.port());
      if (record && record->Find("response")) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(record.has_value());
    const json::Value* response = record->Find("response");
    ASSERT_NE(response, nullptr) << "the request still looks pending";
    EXPECT_EQ(Number(response->Find("statusCode")), c.record_status);
    const json::Value* failure = response->Find("failure");
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(*failure->FindString("reason"), c.reason);
    const std::string* message = failure->Find("error")->FindString("message");
    EXPECT_TRUE(message && !message->empty());

    auto stats = GetJSON(proxy.port(), "/api/stats");
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(Number(stats->Find("total")->Find("errors")), 1);
    auto sessions = GetJSON(proxy.port(), "/api/sessions");
    ASSERT_TRUE(sessions.has_value());
    ASSERT_EQ(sessions->Find("sessions")->as_array().size(), 1u);
    EXPECT_EQ(Number(sessions->Find("sessions")->as_array()[0].Find("errors")), 1);
    auto errors = GetJSON(proxy.port(), "/api/requests?summary=true&status=error");
    ASSERT_TRUE(errors.has_value());
    ASSERT_EQ(Number(errors->Find("total")), 1);
    EXPECT_EQ(*errors->Find("requests")->as_array()[0].FindString("failureReason"), c.reason);
    auto ok = GetJSON(proxy.port(), "/api/requests?summary=true&status=ok");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(Number(ok->Find("total")), 0);
  }
}

}  // namespace
}  // namespace tapwise
