/*
 * Checks history entries at two levels. The first test calls PreviewFromBody directly on request
 * bodies, including malformed ones. The fixture's test sends records through a real store in a
 * temporary directory: save, update with a response, flush, then list, so that the figures and
 * previews are those read back from the database.
 */
#include "store/sqlite/sqlite_summary.h"

#include <gtest/gtest.h>

#include <string>

#include "store/sqlite/sqlite_storage_service.h"
#include "support/process.h"

namespace tapwise::store::sqlite {
namespace {

TEST(PreviewTest, LastUserTextOfTheConversation) {
  // The preview is cut at 200 bytes, not characters, and "é" takes two in UTF-8. After 199 letters
  // it would end at byte 201 and is dropped whole; after 198 it ends at exactly 200 and stays.
  const std::string a199(199, 'a');
  const struct {
    // The preview comes from the latest user message that has text, and within it from the last
    // text block that isn't empty. Where none is found, or the body cannot be parsed, an empty
    // preview is expected rather than an error.
    std::string name, body, preview;
  } cases[] = {
      {"text content", R"({"messages":[{"role":"user","content":"hello"}]})", "hello"},
      {"last text block",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"first"},
           {"type":"image","source":{}},{"type":"text","text":"second"},{"type":"text","text":""}]}]})",
       "second"},
      {"assistant turn after it",
       R"({"messages":[{"role":"user","content":"question"},{"role":"assistant","content":"answer"}]})",
       "question"},
      {"tool results only are passed over",
       R"({"messages":[{"role":"user","content":"do it"},{"role":"assistant","content":[]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"x"}]}]})",
       "do it"},
      {"white space folded", R"({"messages":[{"role":"user","content":"  one \n\n\t two  "}]})",
       "one two"},
      {"ascii cut",
       R"({"messages":[{"role":"user","content":")" + std::string(300, 'x') + R"("}]})",
       std::string(200, 'x')},
      {"no character split", R"({"messages":[{"role":"user","content":")" + a199 + "é tail\"}]}",
       a199},
      {"character that fits",
       R"({"messages":[{"role":"user","content":")" + std::string(198, 'a') + "é tail\"}]}",
       std::string(198, 'a') + "é"},
      {"no user text", R"({"messages":[{"role":"assistant","content":"hi"}]})", ""},
      {"no messages", R"({"model":"m"})", ""},
      {"not an object", R"([1,2])", ""},
      {"not JSON", R"({"messages":)", ""},
  };
  // The case name is printed on a mismatch, and the remaining cases still run.
  for (const auto& c : cases) EXPECT_EQ(PreviewFromBody(c.body), c.preview) << c.name;
}

class SummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.DBPath = dir_.path() + "/requests.db";
    auto store = NewSQLiteStorageService(config_);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
  }

  // The body is passed in whole, since the preview and the streaming flag of an unanswered request
  // depend on it.
  model::RequestLog Record(const std::string& id, const std::string& timestamp,
                           const std::string& body) {
    model::RequestLog r;
    r.RequestID = id;
    r.Timestamp = timestamp;
    r.Method = "POST";
    r.Endpoint = "/v1/messages";
    r.Body = body;
    // The routed model differs from the other two, so an entry that mixed up the columns would be
    // noticed.
    r.Model = r.OriginalModel = "claude-sonnet";
    r.RoutedModel = "gpt-4o";
    r.UserAgent = "cli/2";
    return r;
  }

  // Destroyed last, after the store that has its database in there.
  testing::TempDir dir_;
  config::StorageConfig config_;
  std::unique_ptr<StorageService> store_;
};

// Covers three states of a request: answered, failed and still waiting. Their timestamps are one
// second apart, and the list is expected newest first, so the rows come back in the reverse of the
// order saved.
TEST_F(SummaryTest, EntriesCarryResponseFiguresAndPreview) {
  model::RequestLog answered =
      Record("answered", "2024-03-01T10:00:00+01:00",
             R"({"stream":true,"messages":[{"role":"user","content":"Why?"}]})");
  ASSERT_TRUE(store_->SaveRequest(answered));
  answered.Response.emplace();
  answered.Response->StatusCode = 200;
  answered.Response->ResponseTime = 1234;
  answered.Response->IsStreaming = true;
  answered.Response->StreamingChunks = {"data: {}"};
  // The only chunk carries no usage, so the token counts expected below, 17 and 5, can only come
  // from this body.
  answered.Response->Body = R"({"type":"message","usage":{"input_tokens":17,"output_tokens":5}})";
  ASSERT_TRUE(store_->UpdateRequestWithResponse(answered));

  model::RequestLog failed = Record("failed", "2024-03-01T10:00:01+01:00",
                                    R"({"messages":[{"role":"user","content":"Again"}]})");
  ASSERT_TRUE(store_->SaveRequest(failed));
  failed.Response.emplace();
  failed.Response->StatusCode = 529;
  // Plain text instead of a JSON body, so there are no token counts to read and the entry must
  // leave them unset rather than zero.
  failed.Response->BodyText = "overloaded";
  ASSERT_TRUE(store_->UpdateRequestWithResponse(failed));

  ASSERT_TRUE(store_->SaveRequest(Record(
      "pending", "2024-03-01T10:00:02+01:00",
      R"({"stream":true,"messages":[{"role":"user","content":[{"type":"text","text":"Wait"}]}]})")));

  ASSERT_TRUE(store_->Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  // The filter matches part of the model name and ignores case: "SONNET" finds "claude-sonnet".
  auto page = store_->ListRequestSummaries("SONNET", 1, 10);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->total, 3);
  // An assertion, because the rows are indexed below and a shorter list would be read past its
  // end.
  ASSERT_EQ(page->rows.size(), 3u);

  const RequestSummary& pending = page->rows[0];
  EXPECT_EQ(pending.id, "pending");
  // Without a response the figures are absent, which keeps a waiting request apart from one that
  // reported zero.
  EXPECT_FALSE(pending.statusCode.has_value());
  EXPECT_FALSE(pending.responseTime.has_value());
  EXPECT_TRUE(pending.isStreaming);  // asked for, no answer yet
  EXPECT_FALSE(pending.inputTokens.has_value());
  EXPECT_EQ(pending.preview, "Wait");

  const RequestSummary& bad = page->rows[1];
  EXPECT_EQ(bad.statusCode, 529);
  EXPECT_FALSE(bad.isStreaming);
  EXPECT_FALSE(bad.inputTokens.has_value());
  EXPECT_FALSE(bad.outputTokens.has_value());

  const RequestSummary& ok = page->rows[2];
  EXPECT_EQ(ok.id, "answered");
  // The timestamp comes back as it was saved, with its offset and not converted to UTC.
  EXPECT_EQ(ok.timestamp, "2024-03-01T10:00:00+01:00");
  EXPECT_EQ(ok.model, "claude-sonnet");
  EXPECT_EQ(ok.originalModel, "claude-sonnet");
  EXPECT_EQ(ok.routedModel, "gpt-4o");
  EXPECT_EQ(ok.userAgent, "cli/2");
  EXPECT_EQ(ok.statusCode, 200);
  EXPECT_EQ(ok.responseTime, 1234);
  EXPECT_TRUE(ok.isStreaming);
  EXPECT_EQ(ok.inputTokens, 17);
  EXPECT_EQ(ok.outputTokens, 5);
  EXPECT_EQ(ok.preview, "Why?");

  // With two rows a page, the second page holds the one left over, the oldest. The total still
  // counts all three matches, not the rows of the page.
  auto second = store_->ListRequestSummaries("all", 2, 2);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->total, 3);
  ASSERT_EQ(second->rows.size(), 1u);
  EXPECT_EQ(second->rows[0].id, "answered");
}

}  // namespace
}  // namespace tapwise::store::sqlite
