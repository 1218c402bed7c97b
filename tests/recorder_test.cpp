// The recorder of the built proxy under the conditions that used to cost users records or
// time: another process holding the database's write lock, a shutdown while streams are still
// flowing (SIGTERM, and SIGHUP from a closed terminal), clearing, and a listing of the whole
// history at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
using testing::HttpTestClient;
using testing::ManagedProxy;
using testing::Script;
namespace rel = testing::reliability;
using Clock = std::chrono::steady_clock;

// Builds a handler that picks the answer by the request body: events when it holds "stream":true
// spelled without spaces, otherwise one whole JSON answer. The arguments are captured by value
// because the handler is used after this call has returned.
testing::ScriptHandler Answers(int deltas, std::chrono::milliseconds apart) {
  return [deltas, apart](const testing::ReceivedRequest& r) {
    if (r.body.find("\"stream\":true") != std::string::npos) {
      return Script::Events(rel::AnthropicEvents(deltas), apart);
    }
    return Script::Json(200, rel::kWholeAnswer);
  };
}

// One request through the proxy; its duration, or nullopt when it failed.
std::optional<Clock::duration> TimedExchange(int port, const std::string& marker, bool stream) {
  // The clock covers connecting, sending and reading the answer to its end, so for a stream it
  // includes the last event.
  auto start = Clock::now();
  auto resp = DoRequest(static_cast<uint16_t>(port), "POST", "/v1/messages", rel::JsonHeaders(),
                        rel::MessagesBody(marker, stream), 30s);
  if (!resp || resp->status != 200) return std::nullopt;
  // Status 200 comes before the events, so a stream counts as complete only if its last data line
  // is message_stop. The empty check must come first, as back() on an empty list is undefined.
  if (stream && (rel::DataLines(resp->body).empty() ||
                 rel::DataLines(resp->body).back().find("message_stop") == std::string::npos)) {
    return std::nullopt;
  }
  return Clock::now() - start;
}

// Counts in double, so fractions survive: 1500 microseconds give 1.5.
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The stored rows whose request holds the marker prefix, with their responses.
std::vector<rel::StoredRow> RowsMarked(const std::string& db_path, const std::string& prefix) {
  // Each call opens the database anew, so it can be polled while the proxy is writing.
  rel::Database db(db_path);
  std::vector<rel::StoredRow> rows;
  for (auto& row : db.Rows()) {
    // The prefix is searched for anywhere in the request body: "locked-" finds "locked-0",
    // "locked-1" and so on, but not "free-0". Markers used in one test must not contain each
    // other.
    if (row.body.find(prefix) != std::string::npos) rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<json::Value> Health(int port) {
  auto resp = DoRequest(static_cast<uint16_t>(port), "GET", "/health", {{"Host", "localhost"}});
  if (!resp || resp->status != 200) return std::nullopt;
  return rel::ParseJson(resp->body);
}

// First measures exchanges with the database free, then repeats them while a second connection
// holds the write lock, and finally releases it and waits for the queued records. Requests must
// stay quick throughout, and no record may be missing at the end.
TEST(RecorderProcessTest, AForeignWriteLockNeitherHoldsRequestsNorLosesTheirRecords) {
  // The events follow each other without a pause, so the measured times are not stretched by the
  // upstream.
  FakeUpstream upstream(Answers(2, 0ms));
  testing::TempDir dir;
  ManagedProxy proxy(TAPWISE_BINARY, dir.path(), {{"ANTHROPIC_FORWARD_URL", upstream.url()}});
  ASSERT_TRUE(proxy.Start()) << proxy.Stderr();

  std::vector<double> unlocked;
  for (int i = 0; i < 6; ++i) {
    // Even numbers stream and odd ones do not, here and in the locked phase, so the two medians
    // compare the same mix.
    auto took = TimedExchange(proxy.port(), "free-" + std::to_string(i), i % 2 == 0);
    ASSERT_TRUE(took.has_value());
    unlocked.push_back(Millis(*took));
  }
  const double baseline = rel::Quantile(unlocked, 0.5);

  // Another process takes the write lock and keeps it for 10 s.
  rel::Database foreign(proxy.db_path());
  ASSERT_EQ(foreign.error(), "");
  // SQLite keeps this lock until the transaction ends, so the connection has to stay open until
  // the COMMIT further down.
  foreign.Column("BEGIN EXCLUSIVE");
  ASSERT_EQ(foreign.error(), "");
  // Taken after the lock was obtained, so the whole 10 s are spent under it.
  auto locked_until = Clock::now() + 10s;

  std::vector<double> locked;
  int sent = 0;
  // Stops sending a second before the lock ends, so that the health check and the look at the rows
  // still fall inside it. With 300 ms of sleep per round this gives at most 30 requests.
  while (Clock::now() + 1s < locked_until) {
    auto took = TimedExchange(proxy.port(), "locked-" + std::to_string(sent), sent % 2 == 0);
    ASSERT_TRUE(took.has_value()) << "request " << sent << " failed\n" << proxy.Stderr();
    locked.push_back(Millis(*took));
    ++sent;
    std::this_thread::sleep_for(300ms);
  }
  auto health = Health(proxy.port());
  ASSERT_TRUE(health.has_value());
  const json::Value* recording = health->Find("recording");
  ASSERT_TRUE(recording && recording->is_object());
  // During the lock the records must be waiting, not lost: something queued, nothing dropped, and
  // the database's own message reported as the reason.
  EXPECT_GT(recording->Find("queued")->as_number(), 0);
  EXPECT_EQ(recording->Find("dropped")->as_number(), 0);
  ASSERT_TRUE(recording->Find("last_error")->is_string());
  EXPECT_NE(recording->Find("last_error")->as_string().find("database is locked"),
            std::string::npos);
  EXPECT_TRUE(RowsMarked(proxy.db_path(), "locked-").empty());  // nothing could land yet

  std::this_thread::sleep_until(locked_until);
  foreign.Column("COMMIT");

  // The bound on the added time is the recorder's 20 ms wait; the margin is for a busy machine.
  std::sort(locked.begin(), locked.end());
  EXPECT_LT(rel::Quantile(locked, 0.5) - baseline, 100) << "unlocked median " << baseline;
  // The sort above puts the slowest request last.
  EXPECT_LT(locked.back(), 1000) << "slowest request during the lock";

  auto deadline = Clock::now() + 20s;
  std::vector<rel::StoredRow> rows;
  do {
    std::this_thread::sleep_for(100ms);
    // Seeing all rows is not enough: a row can exist before its response does, so polling goes on
    // until each one has both or the deadline passes.
    rows = RowsMarked(proxy.db_path(), "locked-");
  } while ((rows.size() < static_cast<size_t>(sent) ||
            std::any_of(rows.begin(), rows.end(), [](auto& r) { return !r.response; })) &&
           Clock::now() < deadline);
  ASSERT_EQ(rows.size(), static_cast<size_t>(sent));
  for (const auto& row : rows) EXPECT_TRUE(row.response.has_value()) << row.id;
  // Once all records have landed the queue has to be empty again, or the counter would not be
  // following the writes.
  health = Health(proxy.port());
  EXPECT_EQ(health->Find("recording")->Find("queued")->as_number(), 0);
}

// Streams that outlast the grace are cut at its end and kept with what they had, as cut by the
// shutdown; SIGHUP is a shutdown like SIGTERM.
TEST(RecorderProcessTest, ShutdownCutsStreamsBeyondTheGraceAndRecordsThem) {
  // Each signal gets its own upstream, directory and proxy, so the second round starts with an
  // empty history.
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    FakeUpstream upstream(Answers(400, 25ms));  // ten seconds of events
    testing::TempDir dir;
    // The grace of 1 s is far shorter than the ten seconds the streams need, so both are certain
    // to be cut.
    ManagedProxy proxy(TAPWISE_BINARY, dir.path(),
                       {{"ANTHROPIC_FORWARD_URL", upstream.url()}, {"SHUTDOWN_TIMEOUT", "1s"}});
    ASSERT_TRUE(proxy.Start()) << proxy.Stderr();

    std::vector<std::unique_ptr<HttpTestClient>> clients;
    for (int i = 0; i < 2; ++i) {
      auto client = HttpTestClient::Connect(static_cast<uint16_t>(proxy.port()));
      ASSERT_TRUE(client.has_value());
      ASSERT_TRUE((*client)->Send("POST", "/v1/messages", rel::JsonHeaders(),
                                  rel::MessagesBody("beyond-grace-" + std::to_string(i), true)));
      // Waiting for the head makes sure that both streams are under way before the signal is sent.
      ASSERT_EQ((*client)->ReadHead(5s)->status, 200);
      clients.push_back(std::move(*client));
    }
    std::this_thread::sleep_for(300ms);  // some events have gone through

    auto signalled = Clock::now();
    ASSERT_EQ(::kill(proxy.pid(), sig), 0);
    std::vector<std::string> bodies(clients.size());
    for (size_t i = 0; i < clients.size(); ++i) {
      while (!clients[i]->BodyDone()) {
        auto piece = clients[i]->ReadBodySome(10s);
        // A cut connection appears as an error or as an empty piece. Either must end the loop,
        // since BodyDone() never becomes true without the final chunk.
        if (!piece || piece->empty()) break;
        bodies[i] += *piece;
      }
      EXPECT_FALSE(clients[i]->BodyDone()) << "a cut stream must not look complete";
    }
    auto status = proxy.Stop(15s);
    ASSERT_TRUE(status.has_value()) << "did not exit";
    // Less than the ten seconds the streams would take by themselves, so a proxy that simply
    // waited for them would fail here.
    EXPECT_LT(Clock::now() - signalled, 8s);
    EXPECT_NE(proxy.Stdout().find("🛑 Shutting down server..."), std::string::npos);

    // Read only after the process has ended: whatever it had queued must be on disk by then,
    // because nothing writes it later.
    auto rows = RowsMarked(proxy.db_path(), "beyond-grace-");
    ASSERT_EQ(rows.size(), 2u) << proxy.Stderr();
    for (const auto& row : rows) {
      ASSERT_TRUE(row.response.has_value()) << row.id;
      auto response = rel::ParseJson(*row.response);
      ASSERT_TRUE(response.has_value());
      const json::Value* failure = response->Find("failure");
      ASSERT_TRUE(failure && failure->is_object()) << *row.response;
      EXPECT_EQ(failure->Find("reason")->as_string(), "shutdown");
      const json::Value* chunks = response->Find("streamingChunks");
      ASSERT_TRUE(chunks && chunks->is_array());
      EXPECT_GT(chunks->as_array().size(), 5u);    // what had come through
      // About 300 ms before the signal and 1 s of grace at one event per 25 ms make some 52
      // events, well inside both bounds, which leave room for a slow machine.
      EXPECT_LT(chunks->as_array().size(), 300u);  // not the whole stream
      // A cut stream still gets an assembled message, with a content list built from the events
      // that did arrive.
      const json::Value* text = response->Find("body")->Find("content");
      ASSERT_TRUE(text && text->is_array());
    }
    EXPECT_NE(proxy.Stderr().find("❌ Streaming error: stream cut by shutdown"), std::string::npos)
        << proxy.Stderr();
  }
}

TEST(RecorderProcessTest, SighupWithNothingInFlightExitsCleanly) {
  testing::TempDir dir;
  ManagedProxy proxy(TAPWISE_BINARY, dir.path());
  ASSERT_TRUE(proxy.Start()) << proxy.Stderr();
  // Left unhandled, this signal would end the process at once, without the exit status 0 and the
  // farewell line expected below.
  ASSERT_EQ(::kill(proxy.pid(), SIGHUP), 0);
  auto status = proxy.Stop(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(proxy.Stdout().find("✅ Server exited"), std::string::npos) << proxy.Stdout();
}

TEST(RecorderProcessTest, ClearedHistoryIsGoneFromTheFilesOfTheRunningProxy) {
  FakeUpstream upstream(Answers(3, 0ms));
  testing::TempDir dir;
  ManagedProxy proxy(TAPWISE_BINARY, dir.path(), {{"ANTHROPIC_FORWARD_URL", upstream.url()}});
  ASSERT_TRUE(proxy.Start()) << proxy.Stderr();
  for (int i = 0; i < 40; ++i) {
    // The padding makes every request body over 3000 bytes, so the 40 of them spread over many
    // database pages.
    ASSERT_TRUE(TimedExchange(proxy.port(), "needle-" + std::to_string(i) + std::string(3000, 'n'),
                              i % 2 == 0)
                    .has_value());
  }
  // Counts how many of the database's files hold the marker, from 0 to 3. It searches raw bytes
  // because SQLite can leave deleted content in free pages, where a query would no longer show it.
  auto grep = [&] {
    int found = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      if (rel::ReadFileBytes(proxy.db_path() + suffix).find("needle-") != std::string::npos) {
        ++found;
      }
    }
    return found;
  };
  // Shows that the search can find the marker at all; without this a result of zero afterwards
  // would prove nothing.
  ASSERT_GT(grep(), 0);
  auto cleared = DoRequest(static_cast<uint16_t>(proxy.port()), "DELETE", "/api/requests",
                           {{"Host", "localhost"}});
  ASSERT_TRUE(cleared.has_value());
  // The count must take in the exchanges that have only just finished, not just the rows written
  // some time ago.
  EXPECT_EQ(cleared->body, "{\"deleted\":40,\"message\":\"Request history cleared\"}\n");
  // Checked while the proxy still runs, so clearing itself must have removed the bytes without
  // help from a restart.
  EXPECT_EQ(grep(), 0);
  ASSERT_EQ(proxy.Stop(), 0);
  // Closing can copy the write-ahead log back into the main file, so the files are searched once
  // more after the exit.
  EXPECT_EQ(grep(), 0);
}

TEST(RecorderProcessTest, ALargeLimitListsTheWholeHistoryRowByRow) {
  testing::TempDir dir;
  ManagedProxy proxy(TAPWISE_BINARY, dir.path());
  // This first short run lets the proxy create the database and its tables, so the rows can be
  // inserted directly while it is stopped.
  ASSERT_TRUE(proxy.Start()) << proxy.Stderr();
  ASSERT_EQ(proxy.Stop(), 0);
  constexpr int kRows = 3000;
  {
    // The block closes this connection before the proxy is started again on the same file.
    rel::Database db(proxy.db_path());
    // Counts i from 1 to 3000 and makes one row for each, stamped i seconds after midnight: row
    // 3000 gets 00:50:00. The padding in the id makes text order equal to number order, and each
    // body carries 1000 times the letter b.
    db.Column(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kRows) +
        ") INSERT INTO requests (id, timestamp, method, endpoint, headers, body, user_agent, "
        "content_type, model, original_model, routed_model, response) SELECT printf('row%05d', "
        "i), printf('2024-01-01T%02d:%02d:%02dZ', i / 3600, i / 60 % 60, i % 60), 'POST', "
        "'/v1/messages', '{}', '{\"messages\":[{\"role\":\"user\",\"content\":\"' || "
        "printf('%.1000c', 'b') || '\"}]}', 'ua', 'application/json', 'claude', 'claude', "
        "'claude', '{\"statusCode\":200,\"headers\":{},\"responseTime\":1,\"isStreaming\":false,"
        "\"completedAt\":\"\"}' FROM n");
    ASSERT_EQ(db.error(), "");
  }
  ASSERT_TRUE(proxy.Start()) << proxy.Stderr();
  auto resp = DoRequest(static_cast<uint16_t>(proxy.port()), "GET", "/api/requests?limit=100000",
                        {{"Host", "localhost"}}, "", 60s);
  ASSERT_TRUE(resp.has_value());
  ASSERT_EQ(resp->status, 200);
  // The letters alone come to 3,000,000 bytes and the bound is 3,145,728, so about 49 more bytes
  // per row from the other members are enough to pass it.
  EXPECT_GT(resp->body.size(), size_t{3} << 20);  // sent in pieces, not one buffer
  auto v = rel::ParseJson(resp->body);
  ASSERT_TRUE(v.has_value()) << resp->body.substr(0, 200);
  EXPECT_EQ(v->Find("total")->as_number(), kRows);
  const auto& rows = v->Find("requests")->as_array();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRows));
  EXPECT_EQ(rows.front().Find("requestId")->as_string(), "row03000");
  EXPECT_EQ(rows.back().Find("requestId")->as_string(), "row00001");
  // Strictly falling ids rule out duplicates as well as a wrong order; together with the count and
  // both ends they show that the listing is complete.
  for (size_t i = 1; i < rows.size(); ++i) {
    ASSERT_GT(rows[i - 1].Find("requestId")->as_string(), rows[i].Find("requestId")->as_string());
  }
}

TEST(RecorderProcessTest, ALongStreamIsRelayedWholeWhileItsRecordStopsAtTheCap) {
  constexpr int kDeltas = 3000;
  std::vector<std::string> events = rel::AnthropicEvents(kDeltas);
  // Goes in as the second event, because a content block has to be opened before the deltas that
  // add text to it.
  events.insert(events.begin() + 1,
                "event: content_block_start\n"
                R"(data: {"type":"content_block_start","index":0,)"
                R"("content_block":{"type":"text","text":""}})"
                "\n\n");
  FakeUpstream upstream(Script::Events(events, 0ms));
  testing::TempDir dir;
  // The cap of 65536 bytes applies to the record only; the 3000 deltas need far more once stored
  // as chunks.
  ManagedProxy proxy(
      TAPWISE_BINARY, dir.path(),
      {{"ANTHROPIC_FORWARD_URL", upstream.url()}, {"RECORD_MAX_RESPONSE_BYTES", "65536"}});
  ASSERT_TRUE(proxy.Start()) << proxy.Stderr();
  auto resp = DoRequest(static_cast<uint16_t>(proxy.port()), "POST", "/v1/messages",
                        rel::JsonHeaders(), rel::MessagesBody("long-stream", true), 30s);
  ASSERT_TRUE(resp.has_value());
  ASSERT_EQ(resp->status, 200);
  // The client gets every event, far beyond what the record keeps.
  std::vector<std::string> relayed = rel::DataLines(resp->body);
  // Each event has one data line, so equal counts mean that the client missed none.
  ASSERT_EQ(relayed.size(), events.size());
  EXPECT_NE(relayed.back().find("message_stop"), std::string::npos);
  // Stopping the proxy first makes it finish its writes, so the row read next is final.
  ASSERT_EQ(proxy.Stop(), 0);

  auto rows = RowsMarked(proxy.db_path(), "long-stream");
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].response.has_value());
  auto stored = rel::ParseJson(*rows[0].response);
  ASSERT_TRUE(stored.has_value()) << rows[0].response->substr(0, 200);
  // The member is missing from a complete record, so it is looked up before its value is read.
  EXPECT_TRUE(stored->Find("truncated") && stored->Find("truncated")->as_bool());
  const auto& chunks = stored->Find("streamingChunks")->as_array();
  ASSERT_GT(chunks.size(), 10u);
  ASSERT_LT(chunks.size(), relayed.size());
  size_t kept = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // The same index must hold the same text: the chunks kept are an unbroken beginning of the
    // stream, with none left out in between.
    EXPECT_EQ(chunks[i].as_string(), relayed[i]) << "chunk " << i;
    kept += chunks[i].as_string().size();
  }
  // The message keeps the beginning of the text and what the later events said.
  const json::Value* body = stored->Find("body");
  ASSERT_NE(body, nullptr);
  // The assembled text is counted together with the chunks, since both have to fit under the one
  // cap.
  kept += body->Find("content")->as_array().at(0).Find("text")->as_string().size();
  EXPECT_LE(kept, size_t{65536});
  EXPECT_TRUE(
      body->Find("content")->as_array().at(0).Find("text")->as_string().starts_with("t0t1t2t3"));
  // The stop reason and the token count arrive at the end of the stream, long after chunks are no
  // longer kept. The proxy must therefore go on reading events for the message after the cap is
  // reached.
  EXPECT_EQ(body->Find("stop_reason")->as_string(), "end_turn");
  EXPECT_EQ(body->Find("usage")->Find("output_tokens")->as_number(), kDeltas);
}

TEST(RecorderProcessTest, ALargeRequestIsRecordedWholeAsItWasSent) {
  FakeUpstream upstream(Answers(2, 0ms));
  testing::TempDir dir;
  ManagedProxy proxy(TAPWISE_BINARY, dir.path(), {{"ANTHROPIC_FORWARD_URL", upstream.url()}});
  ASSERT_TRUE(proxy.Start()) << proxy.Stderr();
  // Far above the answer's cap, with spacing and an escape the record must keep as sent.
  auto body = [](const std::string& marker, bool stream) {
    // The odd spacing and the six-character escape would both change if the body were parsed and
    // written out again, so they reveal a record that is not the original bytes. The filler adds
    // 40 MiB, or 41,943,040 characters.
    return std::string("{ \"model\" : \"claude-sonnet-4\",\n \"max_tokens\": 16, ") +
           (stream ? "\"stream\" : true, " : "") +
           "\"messages\": [{\"role\": \"user\", \"content\": \"" + marker + " \\u00e9" +
           std::string(size_t{40} << 20, 'q') + "\"}] }";
  };
  // The order matters: the check below takes index 0 for "large-whole" and index 1 for the other
  // marker.
  const std::string sent[] = {body("large-whole", false), body("large-stream", true)};
  for (const std::string& b : sent) {
    auto resp = DoRequest(static_cast<uint16_t>(proxy.port()), "POST", "/v1/messages",
                          rel::JsonHeaders(), b, 60s);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 200);
  }
  ASSERT_EQ(proxy.Stop(), 0);
  for (const char* marker : {"large-whole", "large-stream"}) {
    SCOPED_TRACE(marker);
    auto rows = RowsMarked(proxy.db_path(), marker);
    ASSERT_EQ(rows.size(), 1u);
    const std::string& expected = sent[std::string(marker) == "large-whole" ? 0 : 1];
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes instead of two texts of
    // 40 MiB.
    EXPECT_TRUE(rows[0].body == expected) << "a record body of " << rows[0].body.size()
                                          << " bytes for " << expected.size() << " sent";
    ASSERT_TRUE(rows[0].response.has_value());
    auto stored = rel::ParseJson(*rows[0].response);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Find("statusCode")->as_number(), 200);
    // A large request must not mark the record as truncated when its answer is small and kept
    // whole.
    EXPECT_EQ(stored->Find("truncated"), nullptr);
  }
}

}  // namespace
}  // namespace tapwise
