// Partial deletes and retention, checked on both engines: the records that go, those that
// stay, and the session sums that follow them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "store/open_storage.h"
#include "store/session_queries.h"
#include "support/store_backends.h"

namespace tapwise::store {
namespace {

model::RequestLog Record(const std::string& id, const std::string& timestamp,
                         const std::string& session, size_t body_bytes = 0) {
  model::RequestLog r;
  r.RequestID = id;
  r.Timestamp = timestamp;
  r.Method = "POST";
  r.Endpoint = "/v1/messages";
  r.Headers = {{"X-Claude-Code-Session-Id", {session}}};
  // Text that neither compresses nor repeats another record's: digits of its own.
  std::string filler;
  const size_t seed = std::hash<std::string>{}(id);
  for (size_t i = 0; filler.size() < body_bytes; ++i) {
    filler += std::to_string((i + seed) * 7919 % 1000003);
  }
  // As a client sends it: the long conversation first, a short new prompt last.
  r.Body = R"({"model":"claude-haiku-4-5","messages":[{"role":"user","content":")" + filler +
           R"("},{"role":"assistant","content":"ok"},{"role":"user","content":"prompt-)" + id +
           R"("}]})";
  r.Model = "claude-haiku-4-5";
  return r;
}

std::string Second(int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "2024-01-01T00:%02d:%02dZ", i / 60, i % 60);
  return buf;
}

class PruningTest : public ::testing::TestWithParam<Backend> {
 protected:
  PruningTest() : history_(GetParam()) {}

  void SetUp() override {
    if (GetParam() == Backend::kPostgres && history_.config().DatabaseURL.empty()) {
      GTEST_SKIP() << "no PostgreSQL server";
    }
    // The records below write their times in UTC, as the proxy does where that is the zone.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  std::unique_ptr<StorageService> Open() {
    auto opened = OpenStorage(history_.config());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return opened ? std::move(opened->store) : nullptr;
  }

  void SaveAll(StorageService& store, const std::vector<model::RequestLog>& records) {
    for (const auto& r : records) ASSERT_TRUE(store.SaveRequest(r).has_value());
    ASSERT_TRUE(store.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  }

  static std::vector<std::string> Left(StorageService& store) {
    std::vector<std::string> ids;
    auto page = store.ListRequestSummaries("all", 1, 100000);
    EXPECT_TRUE(page.has_value());
    if (page) {
      for (const auto& s : page->rows) ids.push_back(s.id);
    }
    return ids;
  }

  // Waits (at most 10 s) until `done` holds for the store's records.
  template <class Done>
  static bool WaitFor(StorageService& store, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done(Left(store))) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  BackendHistory history_;
};

INSTANTIATE_TEST_SUITE_P(Engines, PruningTest,
                         ::testing::Values(Backend::kSQLite, Backend::kPostgres), BackendName);

TEST_P(PruningTest, PartialDeletesTakeTheirPartAndKeepTheSums) {
  auto store = Open();
  ASSERT_NE(store, nullptr);
  std::vector<model::RequestLog> records;
  for (int i = 0; i < 450; ++i) {
    records.push_back(Record("r" + std::to_string(i), Second(i), i % 3 == 0 ? "a" : "b"));
  }
  SaveAll(*store, records);

  auto deleted = store->DeleteRequests({.before = Second(300)});  // more than one batch
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(*deleted, 300);
  deleted = store->DeleteRequests({.session = "a"});
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, 50);  // r300, r303, ... r447
  EXPECT_EQ(Left(*store).size(), 100u);
  // The bodies left read back whole, also those that were stored building on deleted ones.
  for (const auto& r : records) {
    auto body = store->GetRequestBody(r.RequestID);
    ASSERT_TRUE(body.has_value()) << body.error().message();
    const int n = std::stoi(r.RequestID.substr(1));
    if (n < 300 || n % 3 == 0) {
      EXPECT_FALSE(body->has_value()) << r.RequestID;
    } else {
      ASSERT_TRUE(body->has_value()) << r.RequestID;
      EXPECT_EQ((*body)->bytes, r.Body) << r.RequestID;
    }
  }

  auto sessions = store->Sessions()->ListSessions({});
  ASSERT_TRUE(sessions.has_value());
  ASSERT_EQ(sessions->rows.size(), 1u);
  EXPECT_EQ(sessions->rows[0].id, "b");
  EXPECT_EQ(sessions->rows[0].requests, 100);
  EXPECT_EQ(sessions->rows[0].first_time, Second(301));
  auto text = store->SettledSearch().queries->FindRequests({.q = "prompt-r10"});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->total, 0);
}

TEST_P(PruningTest, RetentionByAgeDeletesWhatIsOlderAndKeepsTheRest) {
  const std::string now = base::FormatRFC3339(base::Now());
  {
    auto store = Open();
    ASSERT_NE(store, nullptr);
    std::vector<model::RequestLog> records;
    for (int i = 0; i < 250; ++i)
      records.push_back(Record("old" + std::to_string(i), Second(i), "s"));
    records.push_back(Record("fresh", now, "s"));
    SaveAll(*store, records);
  }
  history_.config().Retention = int64_t{24} * 3600 * 1'000'000'000;
  auto store = Open();
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(WaitFor(*store, [](const auto& ids) { return ids.size() == 1; }));
  EXPECT_EQ(Left(*store), std::vector<std::string>{"fresh"});
  auto sessions = store->Sessions()->ListSessions({});
  ASSERT_TRUE(sessions.has_value());
  ASSERT_EQ(sessions->rows.size(), 1u);
  EXPECT_EQ(sessions->rows[0].requests, 1);
}

TEST_P(PruningTest, RetentionBySizeDeletesTheOldestUntilTheHistoryFits) {
  constexpr int kRecords = 60;
  {
    auto store = Open();
    ASSERT_NE(store, nullptr);
    std::vector<model::RequestLog> records;
    for (int i = 0; i < kRecords; ++i) {
      records.push_back(Record("r" + std::to_string(i), Second(i), "s", 20000));
    }
    SaveAll(*store, records);
  }
  history_.config().MaxBytes = 600 << 10;
  auto store = Open();
  ASSERT_NE(store, nullptr);
  // Pruning has begun, and then stopped: nothing more went for half a second.
  std::vector<std::string> left;
  int unchanged = 0;
  EXPECT_TRUE(WaitFor(*store, [&](const auto& ids) {
    unchanged = ids == left ? unchanged + 1 : 0;
    left = ids;
    return ids.size() < kRecords && unchanged >= 25;
  }));
  // It is the oldest that went: what is left is the newest, in a row.
  ASSERT_FALSE(left.empty());
  const std::string bytes = history_.Query(
      GetParam() == Backend::kSQLite
          ? "SELECT (p.page_count - f.freelist_count) * s.page_size FROM pragma_page_count() p, "
            "pragma_freelist_count() f, pragma_page_size() s"
          : "SELECT COALESCE(SUM(pg_column_size(r.*)), 0) FROM requests r");
  EXPECT_LE(std::stoll(bytes), 600 << 10);
  for (size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(left[i], "r" + std::to_string(kRecords - 1 - static_cast<int>(i)));
  }
}

}  // namespace
}  // namespace tapwise::store
