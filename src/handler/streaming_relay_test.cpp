// The streaming relay's ends: a clean end passes the stream on as it came; a stream that
// breaks off gets one Anthropic error event and no proper end, unless its last event was an
// error already.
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

// Hands out its text, then ends cleanly or fails with `error`.
class BreakingReader final : public base::Reader {
 public:
  BreakingReader(std::string text, std::string error)
      : text_(std::move(text)), error_(std::move(error)) {}
  // Hands out text_ in pieces of at most n bytes; a 35-byte text read with n = 16 comes as 16, 16
  // and 3.
  base::Result<size_t> Read(char* buf, size_t n) override {
    // The end is looked at before copying, so the whole text is delivered first and the failure
    // comes from a read of its own. An empty error_ means a clean end, reported as 0 bytes.
    if (pos_ == text_.size()) {
      if (error_.empty()) return 0;
      return base::Fail(error_);
    }
    size_t count = std::min(n, text_.size() - pos_);
    text_.copy(buf, count, pos_);
    pos_ += count;
    return count;
  }

 private:
  std::string text_;
  std::string error_;
  // Grows by what each read copied and never passes text_.size(), so the subtraction in Read
  // cannot wrap.
  size_t pos_ = 0;
};

// Ignores the request and answers 200 with an event stream made from text and error, which the
// test sets before each request.
class StreamProvider final : public provider::Provider {
 public:
  std::string text;
  std::string error;
  base::Result<provider::ProviderResponse> ForwardRequest(const http::ContextPtr&,
                                                          http::Request&) override {
    provider::ProviderResponse response;
    response.status = 200;
    response.headers.Add("Content-Type", "text/event-stream");
    response.headers.Add("request-id", "req_7");
    // The reader gets copies of both strings, so changing them for the next case cannot touch a
    // body already handed out.
    response.body = std::make_unique<BreakingReader>(text, error);
    return response;
  }
  std::string Name() const override { return "anthropic"; }
};

class StreamingRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this, so TearDown has to take it out before the fixture goes away. Each
    // line is copied into a string, as the view need not outlive the call.
    base::Logger::Standard().SetSink([this](std::string_view line) { log_.emplace_back(line); });
    storage_config_.DBPath = dir_.path() + "/requests.db";
    auto store = store::NewSQLiteStorageService(storage_config_);
    // A failed ASSERT leaves SetUp here, before the empty result would be dereferenced.
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
    auto upstream = std::make_unique<StreamProvider>();
    // The raw pointer is taken before ownership moves to the table. Moving the smart pointer
    // leaves the object in place, so the test can go on changing it.
    upstream_ = upstream.get();
    providers_["anthropic"] = std::move(upstream);
    anthropic_ = service::NewAnthropicService(config_.Anthropic, std::chrono::seconds(5));
    conversations_ = conversations::NewConversationServiceAt(dir_.path() + "/projects");
    router_ = std::make_unique<service::ModelRouter>(
        config_, providers_, std::map<std::string, std::string>{}, base::Logger::Startup());
    handler_ = New(*anthropic_, *store_, *conversations_, *router_, base::Logger::Startup());
  }
  void TearDown() override { base::Logger::Standard().SetSink(nullptr); }

  void Send(http::ResponseRecorder& w) {
    std::string body = R"({"model":"claude-sonnet-4","max_tokens":5,"stream":true})";
    auto r = http::NewRequest("POST", "/v1/messages", body);
    handler_->Messages(w, r);
  }
  bool Logged(std::string_view text) const {
    for (const auto& line : log_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order: the handler goes before the services it was built
  // from, and the directory goes after the store whose database lies in it.
  testing::TempDir dir_;
  std::vector<std::string> log_;
  config::Config config_;
  config::StorageConfig storage_config_;
  service::ProviderTable providers_;
  StreamProvider* upstream_ = nullptr;
  std::unique_ptr<store::StorageService> store_;
  std::unique_ptr<service::AnthropicService> anthropic_;
  std::unique_ptr<conversations::ConversationService> conversations_;
  std::unique_ptr<service::ModelRouter> router_;
  std::unique_ptr<Handler> handler_;
};

TEST_F(StreamingRelayTest, EndsCleanlyOrVisiblyWithOneErrorEvent) {
  const std::string ping = "event: ping\ndata: {\"type\":\"ping\"}\n\n";
  const std::string own_error =
      "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
      "\"message\":\"Overloaded\"}}\n\n";
  // The message is a fixed prefix followed by the reader's own error, here "connection reset".
  const std::string cut_event =
      "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\","
      "\"message\":\"upstream stream broke off: connection reset\"}}\n\n";
  struct Case {
    std::string name;
    std::string text;
    std::string error;
    std::string want;
    // Whether the stream broke off; it decides the expected abandonment and which of the two log
    // lines must appear.
    bool cut;
  } cases[] = {
      {"clean end", ping + ping, "", ping + ping, false},
      {"reset", ping, "connection reset", ping + cut_event, true},
      {"reset after the stream's own error event", ping + own_error, "connection reset",
       ping + own_error, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one log. Without this, the completion line of the clean first case would
    // still be found in the second, where it must be absent.
    log_.clear();
    upstream_->text = c.text;
    upstream_->error = c.error;
    http::ResponseRecorder w;
    Send(w);
    // Even a cut stream has status 200, so the break shows only in the body and in the abandoned
    // response.
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), c.want);
    EXPECT_EQ(w.abandoned(), c.cut);
    EXPECT_EQ(w.headers().Get("request-id"), "req_7");
    // The break is logged in the third case too, although no second error event is added to the
    // body there.
    EXPECT_EQ(Logged("❌ Streaming error: upstream stream broke off: connection reset"), c.cut);
    EXPECT_EQ(Logged("✅ Streaming response completed"), !c.cut);
  }
}

}  // namespace
}  // namespace tapwise::handler
