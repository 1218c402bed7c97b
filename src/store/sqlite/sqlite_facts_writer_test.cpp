// The facts in their own file (<db_path>-facts), as the store keeps them: filled again from
// the rows when the file is lost, spoiled, of another layout or of another history; emptied
// by a clear but for what came after it; and copied as they were from a history that held
// them itself.
#include "store/sqlite/sqlite_facts_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "store/sqlite/sqlite_connection.h"
#include "store/sqlite/sqlite_facts_file.h"
#include "store/sqlite/sqlite_schema.h"
#include "store/sqlite/sqlite_storage_service.h"
#include "store/sqlite/sqlite_test_rows.h"
#include "support/process.h"

namespace tapwise::store {
namespace {

model::RequestLog Request(const std::string& id, const std::string& session, int second) {
  model::RequestLog r = sqlite::SessionRequest(
      id, session, R"({"model":"claude-haiku-4-5","messages":[{"role":"user","content":"hi"}]})",
      second);
  model::ResponseLog a;
  a.StatusCode = 200;
  a.Body = R"({"id":"msg","content":[{"type":"text","text":"hello"}],)"
           R"("usage":{"input_tokens":3,"output_tokens":2}})";
  a.ResponseTime = 10;
  a.FirstByteTime = 5;
  r.Response = std::move(a);
  return r;
}

class FactsFileTest : public ::testing::Test {
 protected:
  void SetUp() override { config_.DBPath = dir_.path() + "/requests.db"; }

  void Open() {
    store_.reset();
    auto store = NewSQLiteStorageService(config_);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
  }

  void Save(const model::RequestLog& r) {
    model::RequestLog asked = r;
    asked.Response.reset();
    ASSERT_TRUE(store_->SaveRequest(asked));
    ASSERT_TRUE(store_->UpdateRequestWithResponse(r));
  }

  // The sessions listed, with their request counts: "s1=2".
  std::vector<std::string> Sessions() {
    DerivedReads reads = store_->SettledSessions();
    EXPECT_EQ(reads.pending, 0);
    auto page = reads.queries->ListSessions({});
    EXPECT_TRUE(page) << page.error().message();
    std::vector<std::string> out;
    if (!page) return out;
    for (const SessionSummary& s : page->rows) {
      out.push_back(s.id + "=" + std::to_string(s.requests));
    }
    return out;
  }

  // A query of the facts' file itself.
  std::vector<std::string> FactsRows(const std::string& sql) {
    auto conn = sqlite::Connection::Open(facts_path(), sqlite::Connection::Mode::kReadWrite);
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? sqlite::RowsOf(**conn, sql) : std::vector<std::string>{};
  }

  std::string facts_path() const { return sqlite::FactsFilePath(config_.DBPath); }

  testing::TempDir dir_;
  config::StorageConfig config_;
  std::unique_ptr<StorageService> store_;
};

TEST_F(FactsFileTest, ALostSpoiledOrForeignFactsFileIsFilledAgainFromTheRows) {
  // A facts file of another history, with fewer records than this one: its sums name a
  // session these rows never had.
  const std::string foreign = dir_.path() + "/other.db";
  {
    config::StorageConfig other;
    other.DBPath = foreign;
    auto store = NewSQLiteStorageService(other);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    for (int i = 0; i < 1; ++i) {
      model::RequestLog r = Request("o" + std::to_string(i), "s-stale", i);
      model::RequestLog asked = r;
      asked.Response.reset();
      ASSERT_TRUE((*store)->SaveRequest(asked));
      ASSERT_TRUE((*store)->UpdateRequestWithResponse(r));
    }
  }
  Open();
  Save(Request("a", "s1", 1));
  Save(Request("b", "s1", 2));
  Save(Request("c", "s2", 3));
  const std::vector<std::string> expected = {"s2=1", "s1=2"};
  ASSERT_EQ(Sessions(), expected);
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"deleted", [&] { std::filesystem::remove(facts_path()); }},
      {"not a database",
       [&] { std::ofstream(facts_path(), std::ios::trunc) << std::string(8192, 'x'); }},
      {"emptied", [&] { std::ofstream(facts_path(), std::ios::trunc); }},
      {"of another layout",
       [&] {
         auto conn = sqlite::Connection::Open(facts_path(), sqlite::Connection::Mode::kReadWrite);
         ASSERT_TRUE(conn);
         ASSERT_TRUE((*conn)->Exec("PRAGMA user_version = 99"));
       }},
      {"of another history",
       [&] {
         std::filesystem::copy_file(sqlite::FactsFilePath(foreign), facts_path(),
                                    std::filesystem::copy_options::overwrite_existing);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    std::filesystem::remove(facts_path() + "-wal");
    std::filesystem::remove(facts_path() + "-shm");
    c.spoil();
    Open();
    EXPECT_EQ(Sessions(), expected);
    EXPECT_EQ(FactsRows("SELECT count(*) FROM request_facts"), std::vector<std::string>{"3|"});
  }
}

// A clear empties the facts; a request recorded after it keeps its own, and a restart finds
// them as they were.
TEST_F(FactsFileTest, AClearEmptiesTheFactsButForWhatCameAfter) {
  Open();
  Save(Request("a", "s1", 1));
  Save(Request("b", "s2", 2));
  ASSERT_EQ(Sessions().size(), 2u);
  auto cleared = store_->ClearRequests();
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
  EXPECT_EQ(*cleared, 2);
  EXPECT_EQ(Sessions(), std::vector<std::string>{});
  Save(Request("c", "s3", 3));
  EXPECT_EQ(Sessions(), std::vector<std::string>{"s3=1"});
  Open();
  EXPECT_EQ(Sessions(), std::vector<std::string>{"s3=1"});
  EXPECT_EQ(FactsRows("SELECT id FROM request_facts"), std::vector<std::string>{"c|"});
}

// A history that kept its facts inside (version 12) has them copied out as they were, also
// what its rows alone could not give again (the time to the first byte is not in the stored
// record), and lets go of them.
TEST(FactsFileUpgradeTest, TheFactsOfAnOlderHistoryAreCopiedAsTheyWere) {
  testing::TempDir dir;
  config::StorageConfig config;
  config.DBPath = dir.path() + "/requests.db";
  {
    auto store = NewSQLiteStorageService(config);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    model::RequestLog r = Request("a", "s1", 1);
    model::RequestLog asked = r;
    asked.Response.reset();
    ASSERT_TRUE((*store)->SaveRequest(asked));
    ASSERT_TRUE((*store)->UpdateRequestWithResponse(r));
  }
  // The same row in a history of version 12, its facts beside it as that version kept them.
  const std::string old_path = dir.path() + "/old.db";
  {
    auto conn = sqlite::Connection::Open(old_path, sqlite::Connection::Mode::kReadWriteCreate);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(sqlite::MigrateSchema(**conn, old_path, sqlite::Migrations().first(12)));
    ASSERT_TRUE((*conn)->Exec("ATTACH DATABASE '" + config.DBPath + "' AS now; ATTACH DATABASE '" +
                              sqlite::FactsFilePath(config.DBPath) + "' AS now_facts"));
    ASSERT_TRUE((*conn)->Exec(
        "INSERT INTO main.requests SELECT * FROM now.requests;"
        "INSERT INTO main.request_facts SELECT * FROM now_facts.request_facts;"
        "UPDATE main.request_facts SET ttfb_ms = 77;"
        "UPDATE main.derived_watermark SET seq = (SELECT MAX(record_seq) FROM main.requests);"));
  }
  config.DBPath = old_path;
  auto store = NewSQLiteStorageService(config);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto sessions = (*store)->SettledSessions().queries->ListSessions({});
  ASSERT_TRUE(sessions) << sessions.error().message();
  ASSERT_EQ(sessions->rows.size(), 1u);
  EXPECT_EQ(sessions->rows[0].id, "s1");
  auto facts = sqlite::Connection::Open(sqlite::FactsFilePath(old_path),
                                        sqlite::Connection::Mode::kReadWrite);
  ASSERT_TRUE(facts);
  EXPECT_EQ(sqlite::RowsOf(**facts, "SELECT id, ttfb_ms FROM request_facts"),
            std::vector<std::string>{"a|77|"});
  auto history = sqlite::Connection::Open(old_path, sqlite::Connection::Mode::kReadWrite);
  ASSERT_TRUE(history);
  EXPECT_EQ(sqlite::RowsOf(**history,
                           "SELECT count(*) FROM sqlite_master WHERE name IN ('request_facts', "
                           "'agent_calls', 'session_totals', 'derived_watermark')"),
            std::vector<std::string>{"0|"});
}

}  // namespace
}  // namespace tapwise::store
