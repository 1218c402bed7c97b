#include "handler/handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "base/time.h"
#include "middleware/logging.h"
#include "store/sqlite/sqlite_storage_service.h"
#include "support/process.h"
#include "support/response_recorder.h"

namespace tapwise::handler {
namespace {

// A Handler over real, idle collaborators: none of the operations tested here touches them.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_config_.DBPath = dir_.path() + "/requests.db";
    auto store = store::NewSQLiteStorageService(storage_config_);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
    anthropic_ = service::NewAnthropicService(config_.Anthropic, std::chrono::seconds(5));
    conversations_ = conversations::NewConversationServiceAt(dir_.path() + "/projects");
    router_ = std::make_unique<service::ModelRouter>(
        config_, providers_, std::map<std::string, std::string>{}, base::Logger::Startup());
    handler_ = New(*anthropic_, *store_, *conversations_, *router_, base::Logger::Startup());
  }

  http::ResponseRecorder Call(void (Handler::*op)(http::ResponseWriter&, http::Request&),
                              http::Request r) {
    http::ResponseRecorder w;
    ((*handler_).*op)(w, r);
    return w;
  }

  testing::TempDir dir_;
  config::Config config_;
  config::StorageConfig storage_config_;
  service::ProviderTable providers_;
  std::unique_ptr<store::StorageService> store_;
  std::unique_ptr<service::AnthropicService> anthropic_;
  std::unique_ptr<conversations::ConversationService> conversations_;
  std::unique_ptr<service::ModelRouter> router_;
  std::unique_ptr<Handler> handler_;
};

TEST_F(HandlerTest, ChatCompletionsRefusesWhateverTheBody) {
  auto r = http::NewRequest("POST", "/v1/chat/completions", R"({"model":"gpt-4o"})");
  auto w = Call(&Handler::ChatCompletions, std::move(r));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(),
            "{\"error\":\"This is an Anthropic proxy. Please use the /v1/messages endpoint "
            "instead of /v1/chat/completions\"}\n");
}

TEST_F(HandlerTest, ModelsListsTheFixedModelsInOrder) {
  auto w = Call(&Handler::Models, http::NewRequest("GET", "/v1/models"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(
      w.body(),
      R"({"object":"list","data":[)"
      R"({"id":"claude-3-sonnet-20240229","object":"model","created":1677610602,"owned_by":"anthropic"},)"
      R"({"id":"claude-3-opus-20240229","object":"model","created":1677610602,"owned_by":"anthropic"},)"
      R"({"id":"claude-3-haiku-20240307","object":"model","created":1677610602,"owned_by":"anthropic"}]})"
      "\n");
}

TEST_F(HandlerTest, NotFoundAnswersTheJSONErrorBody) {
  auto w = Call(&Handler::NotFound, http::NewRequest("GET", "/nowhere"));
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"error\":\"Not found\"}\n");
}

// Sets TZ for one test and restores the previous zone afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// The local offset now, as "+02:00".
std::string CurrentOffsetText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  long off = local.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  return buf;
}

TEST_F(HandlerTest, HealthTimestampCarriesTheLocalOffset) {
  struct Case {
    const char* tz;
    std::string suffix;  // empty: the zone's current offset
  } cases[] = {
      {"UTC", "Z"}, {"Asia/Kolkata", "+05:30"}, {"Etc/GMT+3", "-03:00"}, {"Europe/Berlin", ""}};
  const std::regex shape(
      R"re(\{"status":"healthy","timestamp":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))","recording":\{"queued":\d+,"dropped":\d+,"last_error":null,"retrying":false\}\}\n)re");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTimeZone zone(c.tz);
    std::string suffix = c.suffix.empty() ? CurrentOffsetText() : c.suffix;
    auto w = Call(&Handler::Health, http::NewRequest("GET", "/health"));
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(w.body(), m, shape)) << w.body();
    std::string stamp = m[1];
    EXPECT_TRUE(stamp.ends_with(suffix)) << stamp << " vs " << suffix;
    auto parsed = base::ParseRFC3339(stamp);
    ASSERT_TRUE(parsed.has_value()) << stamp;
    EXPECT_LT(std::llabs(parsed->seconds - static_cast<long long>(std::time(nullptr))), 60);
  }
}

// Runs the test body inside a fresh working directory and returns to the old one after.
class UITest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(page_dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  testing::TempDir page_dir_;
  std::filesystem::path old_cwd_;
};

TEST_F(UITest, WithoutIndexFileAnswersPlainText404) {
  for (const char* path : {"/", "/ui"}) {
    auto w = Call(&Handler::UI, http::NewRequest("GET", path));
    EXPECT_EQ(w.status(), 404) << path;
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.body(), "UI not available\n");
  }
}

TEST_F(UITest, IndexThatIsADirectoryAnswers404) {
  std::filesystem::create_directory("index.html");
  auto w = Call(&Handler::UI, http::NewRequest("GET", "/"));
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "UI not available\n");
}

TEST_F(UITest, ServesTheFileBytesUnchangedAndReadsThemAnewEachTime) {
  static const char kPage[] = "<!doctype html><p>caf\xc3\xa9 \xff\0raw</p>\n";
  const std::string page(kPage, sizeof kPage - 1);
  page_dir_.Write("index.html", page);
  for (const char* path : {"/", "/ui"}) {
    auto w = Call(&Handler::UI, http::NewRequest("GET", path));
    EXPECT_EQ(w.status(), 200) << path;
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/html");
    EXPECT_FALSE(w.headers().Get("Content-Security-Policy").empty());
    EXPECT_EQ(w.body(), page);
  }
  page_dir_.Write("index.html", "<p>second</p>");
  EXPECT_EQ(Call(&Handler::UI, http::NewRequest("GET", "/")).body(), "<p>second</p>");
}

TEST(SanitizeHeadersTest, RedactionTable) {
  struct Case {
    const char* name;
    const char* value;
    bool secret;
  } cases[] = {
      // Secret by name, whatever the value.
      {"X-Api-Key", "plain", true},
      {"Authorization", "t", true},
      {"Proxy-Authorization", "x", true},
      {"x-goog-api-key", "g", true},  // not canonical: letter case plays no part
      {"Cookie", "session=1", true},
      {"Set-Cookie", "id=2; HttpOnly", true},
      {"X-Auth-Token", "abc", true},
      {"Cf-Access-Token", "abc", true},
      {"X-Amz-Security-Token", "abc", true},
      {"X-Session-Secret", "abc", true},
      {"Api_key", "abc", true},
      {"X-Db-Password", "abc", true},
      {"X-Credentials", "abc", true},
      {"X-Amz-Signature", "abc", true},
      {"X-Tapwise-Token", "abc", true},
      // Secret by value under an innocent name.
      {"X-Gateway", "sk-ant-api03-AbCdEf123456", true},
      {"X-Gateway", "key=sk-proj-AbCdEf123456", true},
      {"X-Forward", "Bearer abc", true},
      {"X-Forward", "bearer abc", true},
      {"X-Forward", "Basic dXNlcjpwYXNz", true},
      {"X-Identity", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", true},
      {"X-Identity", "v1, eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.", true},
      // Readable: ids the inspector shows, and values that only resemble credentials.
      {"X-Claude-Code-Session-Id", "3f0c7a52-9a1e-4b8e-8d1c-2f7e9b0c1d2e", false},
      {"Request-Id", "req_011CRXyz", false},
      {"Anthropic-Version", "2023-06-01", false},
      {"Anthropic-Beta", "oauth-2025-04-20", false},
      {"Content-Type", "application/json", false},
      {"User-Agent", "claude-cli/1.0.0 (external, cli)", false},
      {"X-Note", "sk-short", false},
      {"X-Note", "task-sk-AbCdEf123456", false},
      {"X-Note", "eyJ.not-a-jwt", false},
      {"X-Note", "Basically fine", false},
      {"Keep-Alive", "timeout=5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.value);
    http::Headers::Map in = {{c.name, {"first", c.value}}, {"Accept", {"*/*"}}};
    const http::Headers::Map copy = in;
    auto out = SanitizeHeaders(in);
    EXPECT_EQ(in, copy);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out["Accept"], std::vector<std::string>{"*/*"});
    if (c.secret) {
      EXPECT_EQ(out[c.name], std::vector<std::string>{"[REDACTED]"});
    } else {
      EXPECT_EQ(out[c.name], (std::vector<std::string>{"first", c.value}));
    }
  }
}

TEST(GenerateRequestIDTest, SixteenLowerCaseHexCharactersThatDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string id = generateRequestID();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace tapwise::handler
