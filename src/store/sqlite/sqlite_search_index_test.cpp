// The full-text index in its own file (<db_path>-search): what a search finds right after a
// write, after deletes and clears (also once a new request takes a deleted row's rowid),
// after the index file is lost or spoiled, and after an upgrade from the index inside the
// history's file.
#include "store/sqlite/sqlite_search_index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "store/sqlite/sqlite_connection.h"
#include "store/sqlite/sqlite_schema.h"
#include "store/sqlite/sqlite_search_build.h"
#include "store/sqlite/sqlite_search_sql.h"
#include "store/sqlite/sqlite_storage_service.h"
#include "store/sqlite/sqlite_test_rows.h"
#include "support/process.h"

namespace tapwise::store {
namespace {

using namespace std::chrono_literals;

model::RequestLog Request(const std::string& id, const std::string& words, int second) {
  model::RequestLog r;
  r.RequestID = id;
  r.Timestamp =
      "2025-01-01T10:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + "Z";
  r.Method = "POST";
  r.Endpoint = "/v1/messages";
  r.Headers = {{"X-Claude-Code-Session-Id", {"s-" + id}}};
  r.Body =
      R"({"model":"claude-haiku-4-5","messages":[{"role":"user","content":")" + words + R"("}]})";
  r.Model = r.OriginalModel = r.RoutedModel = "claude-haiku-4-5";
  r.UserAgent = "cli";
  r.ContentType = "application/json";
  return r;
}

model::ResponseLog Answer(const std::string& words) {
  model::ResponseLog a;
  a.StatusCode = 200;
  a.Body = R"({"id":"msg","content":[{"type":"text","text":")" + words +
           R"("}],"usage":{"input_tokens":3,"output_tokens":2}})";
  a.ResponseTime = 10;
  a.FirstByteTime = 5;
  return a;
}

class SearchIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.DBPath = dir_.path() + "/requests.db";
    Open();
  }

  void Open() {
    store_.reset();
    auto store = NewSQLiteStorageService(config_);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
  }

  void Save(const model::RequestLog& r, const std::string& answer = "") {
    ASSERT_TRUE(store_->SaveRequest(r));
    if (answer.empty()) return;
    model::RequestLog answered = r;
    answered.Response = Answer(answer);
    ASSERT_TRUE(store_->UpdateRequestWithResponse(answered));
  }

  // The ids a search finds, read at once, with the "pending" it answered with.
  std::vector<std::string> Find(const std::string& q, int64_t* pending = nullptr) {
    DerivedReads reads = store_->SettledSearch();
    if (pending != nullptr) *pending = reads.pending;
    auto found = reads.queries->FindRequests(RequestFilter{.q = q});
    EXPECT_TRUE(found) << found.error().message();
    if (!found) return {};
    EXPECT_EQ(found->total, static_cast<int64_t>(found->rows.size())) << q;
    return found->rows;
  }

  // The index files' own count of entries that hold the word, whatever the history says.
  int64_t EntriesInFiles(const std::string& word) {
    int64_t count = 0;
    for (int k = 0; k < sqlite::kSearchShards; ++k) {
      auto conn = sqlite::Connection::Open(sqlite::SearchIndexPath(config_.DBPath, k),
                                           sqlite::Connection::Mode::kReadWrite);
      EXPECT_TRUE(conn) << conn.error().message();
      if (!conn) return -1;
      auto rows = sqlite::RowsOf(
          **conn, "SELECT count(*) FROM request_search WHERE request_search MATCH '" + word + "'");
      count += rows.empty() ? 0 : std::stoll(rows[0]);
    }
    return count;
  }

  // Waits, boundedly, for the index to have taken out what the history deleted.
  bool EntriesLeave(const std::string& word) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (EntriesInFiles(word) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  testing::TempDir dir_;
  config::StorageConfig config_;
  std::unique_ptr<StorageService> store_;
};

// A search right after a write finds it: a request with its answer (both texts), and a
// request whose answer has not come (its entry would wait for it).
TEST_F(SearchIndexTest, ASearchRightAfterAWriteFindsIt) {
  Save(Request("a", "alpha prompt", 1), "answered with beta");
  Save(Request("u", "unanswered gamma", 2));
  struct Case {
    const char* q;
    std::vector<std::string> ids;
  } cases[] = {
      {"alpha", {"a"}}, {"beta", {"a"}}, {"gamma", {"u"}}, {"prompt", {"a"}}, {"delta", {}},
  };
  for (const Case& c : cases) {
    int64_t pending = -1;
    EXPECT_EQ(Find(c.q, &pending), c.ids) << c.q;
    EXPECT_EQ(pending, 0) << c.q;
  }
  // Its answer then replaces the waiting entry, the request's words kept.
  model::RequestLog later = Request("u", "unanswered gamma", 2);
  later.Response = Answer("epsilon");
  ASSERT_TRUE(store_->UpdateRequestWithResponse(later));
  EXPECT_EQ(Find("epsilon"), std::vector<std::string>{"u"});
  EXPECT_EQ(Find("gamma"), std::vector<std::string>{"u"});
  auto snippets = store_->SettledSearch().queries->SearchSnippets("epsilon", {"u", "a"});
  ASSERT_TRUE(snippets) << snippets.error().message();
  ASSERT_EQ(snippets->size(), 1u);
  EXPECT_NE(snippets->at("u").find("epsilon"), std::string::npos);
}

// Deleted rows are found by no search, and their entries leave the index file, however
// they went; a request that takes a deleted row's rowid afterwards is found by its own words
// only.
TEST_F(SearchIndexTest, NoEntryOfADeletedRowIsFoundAlsoAfterItsRowidIsTakenAgain) {
  struct Case {
    const char* name;
    std::function<void(StorageService&)> remove;
  } cases[] = {
      {"clear", [](StorageService& s) { ASSERT_TRUE(s.ClearRequests()); }},
      {"delete by session",
       [](StorageService& s) { ASSERT_TRUE(s.DeleteRequests({.session = "s-old"})); }},
      {"delete by age",
       [](StorageService& s) {
         ASSERT_TRUE(s.DeleteRequests({.before = "2025-01-01T10:00:05Z"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->ClearRequests());
    Save(Request("keep", "kept words", 8), "kept answer");
    Save(Request("old", "forgotten secret", 1), "forgotten reply");
    ASSERT_EQ(Find("forgotten"), std::vector<std::string>{"old"});
    c.remove(*store_);
    EXPECT_TRUE(Find("forgotten").empty());
    // The newest row was deleted: the next request is given its rowid again.
    Save(Request("new", "fresh words", 9), "fresh answer");
    EXPECT_TRUE(Find("forgotten").empty());
    EXPECT_TRUE(Find("secret").empty());
    EXPECT_EQ(Find("fresh"), std::vector<std::string>{"new"});
    const bool cleared = std::string(c.name) == "clear";
    EXPECT_EQ(Find("kept"),
              cleared ? std::vector<std::string>{} : std::vector<std::string>{"keep"});
    EXPECT_TRUE(EntriesLeave("forgotten"));
    // And so they stay after a restart.
    Open();
    EXPECT_TRUE(Find("forgotten").empty());
    EXPECT_EQ(Find("fresh"), std::vector<std::string>{"new"});
  }
}

// A reader that read the history before a clear (and so holds the index's layout from
// then) searches the index made anew after it.
TEST_F(SearchIndexTest, AReaderFromBeforeAClearSearchesTheNewIndex) {
  Save(Request("a", "alpha prompt", 1), "first answer");
  ASSERT_TRUE(store_->Flush(std::chrono::steady_clock::now() + 5s));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto page = store_->GetRequests(1, 10);
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_TRUE(store_->ClearRequests());
    EXPECT_TRUE(Find("alpha").empty());
    Save(Request("b" + std::to_string(round), "beta words", 2), "second answer");
    EXPECT_EQ(Find("beta"), std::vector<std::string>{"b" + std::to_string(round)});
  }
}

// An entry left for an earlier request at a rowid that another request holds now (as a
// process that ended before taking it out leaves it) is found by no search.
TEST_F(SearchIndexTest, AnEntryOfAnEarlierRequestAtTheRowidIsNotFound) {
  Save(Request("a", "alpha prompt", 1), "first answer");
  Save(Request("b", "bravo prompt", 2), "second answer");  // rowid 2
  store_.reset();
  {
    auto shard = sqlite::Connection::Open(sqlite::SearchIndexPath(config_.DBPath, 2),
                                          sqlite::Connection::Mode::kReadWrite);
    ASSERT_TRUE(shard) << shard.error().message();
    ASSERT_TRUE((*shard)->Exec(
        "DELETE FROM request_search WHERE rowid = 2; INSERT INTO request_search (rowid, "
        "new_text, answer_text, tool_inputs) VALUES (2, 'phantom', '', ''), (6, 'phantom', '', "
        "''); INSERT OR REPLACE INTO search_ids (rowid, request_id) VALUES (2, 'gone'), "
        "(6, 'gone too')"));
  }
  Open();
  EXPECT_TRUE(Find("phantom").empty());
  auto sessions = store_->SettledSearch().queries->ListSessions({.q = "phantom"});
  ASSERT_TRUE(sessions) << sessions.error().message();
  EXPECT_EQ(sessions->total, 0);
  auto snippets = store_->SettledSearch().queries->SearchSnippets("phantom", {"b"});
  ASSERT_TRUE(snippets) << snippets.error().message();
  EXPECT_TRUE(snippets->empty());
  EXPECT_EQ(Find("alpha"), std::vector<std::string>{"a"});
}

// A lost or spoiled index file is made anew at start and built from the rows; the start
// does not fail.
TEST_F(SearchIndexTest, AMissingOrSpoiledIndexFileIsBuiltAgainFromTheRows) {
  Save(Request("a", "alpha prompt", 1), "answered with beta");
  Save(Request("b", "second alpha", 2), "second answer");
  // The shard of "a" (rowid 1), and one that holds nothing.
  const std::string index = sqlite::SearchIndexPath(config_.DBPath, 1);
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"deleted", [&] { std::filesystem::remove(index); }},
      {"not a database", [&] { std::ofstream(index, std::ios::trunc) << std::string(8192, 'x'); }},
      {"emptied", [&] { std::ofstream(index, std::ios::trunc); }},
      // Its entries are those of rowid % 4 (one of the files of the index once split in four).
      {"of another split",
       [&] {
         auto conn = sqlite::Connection::Open(index, sqlite::Connection::Mode::kReadWrite);
         ASSERT_TRUE(conn) << conn.error().message();
         ASSERT_TRUE((*conn)->Exec("PRAGMA user_version = 0"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    std::filesystem::remove(index + "-wal");
    std::filesystem::remove(index + "-shm");
    c.spoil();
    Open();
    EXPECT_EQ(Find("alpha"), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(Find("beta"), std::vector<std::string>{"a"});
  }
}

// A history from before the index had a file of its own: the old index leaves the history
// file, and the new one is built from the rows.
TEST(SearchIndexUpgradeTest, TheIndexInsideTheHistoryIsDroppedAndBuiltAgainBeside) {
  testing::TempDir dir;
  config::StorageConfig config;
  config.DBPath = dir.path() + "/requests.db";
  {
    auto conn = sqlite::Connection::Open(config.DBPath, sqlite::Connection::Mode::kReadWriteCreate);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(sqlite::MigrateSchema(**conn, config.DBPath, sqlite::Migrations().first(10)));
    ASSERT_TRUE((*conn)->Exec(
        "INSERT INTO requests (id, timestamp, method, endpoint, headers, body, user_agent, "
        "content_type, model, original_model, routed_model) VALUES ('old', "
        "'2024-01-01T00:00:00Z', 'POST', '/v1/messages', '{}', "
        "'{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"find the lexer\"}]}', "
        "'cli', 'application/json', 'm', 'm', 'm');"
        "INSERT INTO request_search (rowid, new_text) VALUES (1, 'find the lexer');"));
  }
  auto store = NewSQLiteStorageService(config);
  ASSERT_TRUE(store) << store.error().message();
  auto found = (*store)->SettledSearch().queries->FindRequests(RequestFilter{.q = "lexer"});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->rows, std::vector<std::string>{"old"});
  auto conn = sqlite::Connection::Open(config.DBPath, sqlite::Connection::Mode::kReadWrite);
  ASSERT_TRUE(conn);
  EXPECT_EQ(sqlite::RowsOf(**conn,
                           "SELECT count(*) FROM sqlite_master WHERE name LIKE "
                           "'request_search%'"),
            std::vector<std::string>{"0|"});
}

}  // namespace
}  // namespace tapwise::store
