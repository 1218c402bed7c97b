/*
 * Sends requests through a real handler, router and SQLite store to a canned upstream, and checks
 * that an answer is recorded before it leaves. The fixture builds these parts in a temporary
 * directory and keeps a raw pointer to the upstream, so that a test can set the next answer. The
 * writer passes output to a recorder, but at the flush it first asks the store whether the record
 * already has its response. That moment is what proves the order, since looking after the call
 * would not tell which came first.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/logger.h"
#include "handler/handler.h"
#include "provider/provider.h"
#include "store/sqlite/sqlite_storage_service.h"
#include "support/process.h"
#include "support/response_recorder.h"

namespace tapwise::handler {
namespace {

// An upstream that answers every request with one canned response.
class CannedProvider final : public provider::Provider {
 public:
  // Both fields are read at each call, so a test sets them before it sends.
  int status = 200;
  std::string body;

  base::Result<provider::ProviderResponse> ForwardRequest(const http::ContextPtr&,
                                                          http::Request&) override {
    // No Content-Type is set, which makes the relay fill in its default.
    provider::ProviderResponse response;
    response.status = status;
    response.headers.Add("Retry-After", "7");
    response.content_length = static_cast<int64_t>(body.size());
    response.body = std::make_unique<base::StringReader>(body);
    return response;
  }
  std::string Name() const override { return "anthropic"; }
};

// Records what the handler sends and, when the first bytes are about to leave, whether the
// store already holds the answer.
class CheckingWriter final : public http::ResponseWriter {
 public:
  explicit CheckingWriter(store::StorageService& store) : store_(store) {}

  http::Headers& Header() override { return recorder.Header(); }
  void WriteHeader(int status) override { recorder.WriteHeader(status); }
  base::Result<size_t> Write(std::string_view data) override { return recorder.Write(data); }
  // The store is asked before the flush is passed on. Exactly one record must exist and have a
  // response; a failed listing counts as not stored.
  void Flush() override {
    auto all = store_.GetAllRequests("all");
    stored_before_flush = all && all->size() == 1 && all->front().Response.has_value();
    recorder.Flush();
  }

  http::ResponseRecorder recorder;
  bool stored_before_flush = false;

 private:
  store::StorageService& store_;
};

class NonStreamingRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, so TearDown has to remove it before the fixture is
    // destroyed.
    base::Logger::Standard().SetSink([this](std::string_view line) { log_.emplace_back(line); });
    storage_config_.DBPath = dir_.path() + "/requests.db";
    // The answer waits for its record up to this bound; a generous one makes the order
    // certain on a busy machine.
    storage_config_.CommitWait = 10'000'000'000;
    auto store = store::NewSQLiteStorageService(storage_config_);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
    auto upstream = std::make_unique<CannedProvider>();
    // The pointer is taken before ownership moves into the table; it stays good as long as the
    // table holds the provider.
    upstream_ = upstream.get();
    providers_["anthropic"] = std::move(upstream);
    anthropic_ = service::NewAnthropicService(config_.Anthropic, std::chrono::seconds(5));
    conversations_ = conversations::NewConversationServiceAt(dir_.path() + "/projects");
    router_ = std::make_unique<service::ModelRouter>(
        config_, providers_, std::map<std::string, std::string>{}, base::Logger::Startup());
    handler_ = New(*anthropic_, *store_, *conversations_, *router_, base::Logger::Startup());
  }
  void TearDown() override { base::Logger::Standard().SetSink(nullptr); }

  void Send(CheckingWriter& w) {
    std::string body = R"({"model":"claude-sonnet-4","max_tokens":5,"messages":[]})";
    auto r = http::NewRequest("POST", "/v1/messages", body);
    handler_->Messages(w, r);
  }

  // Members are destroyed in reverse order, so the handler goes first, then what it was built
  // from, and the directory with the database file outlasts the store.
  testing::TempDir dir_;
  std::vector<std::string> log_;
  config::Config config_;
  config::StorageConfig storage_config_;
  service::ProviderTable providers_;
  CannedProvider* upstream_ = nullptr;
  std::unique_ptr<store::StorageService> store_;
  std::unique_ptr<service::AnthropicService> anthropic_;
  std::unique_ptr<conversations::ConversationService> conversations_;
  std::unique_ptr<service::ModelRouter> router_;
  std::unique_ptr<Handler> handler_;
};

// The cases take the relay's three ways of recording: a JSON object with its facts, an upstream
// error kept as text, and a 200 that is not JSON. The client must see the same treatment in each.
TEST_F(NonStreamingRelayTest, AnswerIsStoredFirstThenLeavesWholeWithItsLengthAndHeaders) {
  struct Case {
    int status;
    std::string body;
  } cases[] = {
      {200, R"({"id":"msg_1","type":"message","role":"assistant","content":[]})"},
      {429, R"({"type":"error","error":{"type":"rate_limit_error"}})"},
      {200, "<html>not json</html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Without this the second case would find two records, and the writer's check for exactly one
    // would fail.
    ASSERT_TRUE(store_->ClearRequests().has_value());
    upstream_->status = c.status;
    upstream_->body = c.body;
    CheckingWriter w(*store_);
    Send(w);
    EXPECT_TRUE(w.stored_before_flush);
    EXPECT_EQ(w.recorder.status(), c.status);
    ASSERT_EQ(w.recorder.flushes(), 1);
    // One part equal to the body shows that the answer was not sent in pieces.
    EXPECT_EQ(w.recorder.flushed_parts(), std::vector<std::string>{c.body});
    EXPECT_EQ(w.recorder.headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.recorder.headers().Get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(w.recorder.headers().Get("Retry-After"), "7");  // the upstream's headers travel on
  }
}

}  // namespace
}  // namespace tapwise::handler
