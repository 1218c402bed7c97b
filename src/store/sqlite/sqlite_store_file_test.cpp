// The store and the files under it: clearing leaves nothing behind in the database file or
// its log, a database file deleted or replaced while running is recreated and recording goes
// on, and an answer beyond the cap is kept truncated.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/logger.h"
#include "store/recorded_response.h"
#include "store/sqlite/sqlite_connection.h"
#include "store/sqlite/sqlite_search_build.h"
#include "store/sqlite/sqlite_search_sql.h"
#include "store/sqlite/sqlite_storage_service.h"
#include "support/process.h"

namespace tapwise::store {
namespace {

using namespace std::chrono_literals;

// Builds a request that has no response yet. The text goes into the JSON body unescaped, so it
// must not hold quotes or backslashes. The timestamp is the same for each record, so it cannot
// decide the order in a listing.
model::RequestLog Record(const std::string& id, const std::string& text) {
  model::RequestLog r;
  r.RequestID = id;
  r.Timestamp = "2024-01-01T00:00:00Z";
  r.Method = "POST";
  r.Endpoint = "/v1/messages";
  r.Body = R"({"messages":[{"role":"user","content":")" + text + R"("}]})";
  r.Model = "claude";
  return r;
}

// A file that cannot be opened gives an empty string rather than a failure, so a log file that
// doesn't exist simply counts as holding nothing.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Collects what the standard logger writes while the object lives. The sink captures this object,
// so the destructor takes it out before the members go. The lock lets a test read the text while
// another thread logs.
class LogCapture {
 public:
  LogCapture() {
    base::Logger::Standard().SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  ~LogCapture() { base::Logger::Standard().SetSink(nullptr); }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class StoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  // Also called by tests to start again on the same path after a store_.reset(). The store is made
  // from config_ as it stands at that moment, so settings must be changed before the call.
  void Open() {
    config_.DBPath = dir_.path() + "/requests.db";
    auto store = NewSQLiteStorageService(config_);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
  }
  // Waits at most ten seconds for the store to work off what was handed to it; call it before
  // looking at the files, the rows or the log.
  void Settle() { ASSERT_TRUE(store_->Flush(std::chrono::steady_clock::now() + 10s)); }
  // Goes through both steps of recording: the request is saved first without a response, then
  // updated under the same ID with one.
  void SaveAnswered(const std::string& id, const std::string& text) {
    model::RequestLog r = Record(id, text);
    ASSERT_TRUE(store_->SaveRequest(r).has_value());
    r.Response.emplace();
    r.Response->StatusCode = 200;
    r.Response->BodyText = "answer to " + text;
    ASSERT_TRUE(store_->UpdateRequestWithResponse(r).has_value());
  }
  // Reads a single page of 1000, enough for the few records the tests expect to find. A failed
  // query fails the test and gives an empty list.
  std::vector<std::string> StoredIDs() {
    auto page = store_->ListRequests("all", 1, 1000);
    EXPECT_TRUE(page.has_value()) << page.error().message();
    std::vector<std::string> ids;
    if (page) {
      for (const auto& r : page->rows) ids.push_back(r.RequestID);
    }
    return ids;
  }
  // How often the marker occurs in the database file, its log and its index files (with
  // theirs), right now.
  size_t Occurrences(const std::string& marker) {
    std::vector<std::string> files = {config_.DBPath};
    for (int k = 0; k < sqlite::kSearchShards; ++k) {
      files.push_back(sqlite::SearchIndexPath(config_.DBPath, k));
    }
    // Searches raw bytes rather than rows, so text left in freed pages counts too. The search
    // resumes one byte after each hit, and a marker split between two pages would not be found.
    size_t count = 0;
    for (const std::string& file : files) {
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::string bytes = Bytes(file + suffix);
        for (size_t at = bytes.find(marker); at != std::string::npos;
             at = bytes.find(marker, at + 1)) {
          ++count;
        }
      }
    }
    return count;
  }

  // Declared before the store so that it is destroyed after it: the directory outlives the open
  // database.
  testing::TempDir dir_;
  config::StorageConfig config_;
  std::unique_ptr<StorageService> store_;
};

TEST_F(StoreFileTest, ClearedRecordsAreInNeitherTheFileNorItsLogWhileRunning) {
  for (int i = 0; i < 300; ++i) {
    // The padding runs from 0 to 3000 characters in steps of 500 (i = 6 gives 3000, i = 7 gives 0
    // again), so records of different sizes are cleared.
    SaveAnswered("r" + std::to_string(i), "secret-prompt-" + std::string(i % 7 * 500, 'p'));
  }
  Settle();
  // Shows that the marker is readable in the files at all; without this, a count of zero after the
  // clear would prove nothing.
  ASSERT_GT(Occurrences("secret-prompt-"), 0u);
  // A failed clear becomes -1 and so a mismatch. There is no Settle before the next count: the
  // bytes must be gone once the call returns.
  EXPECT_EQ(store_->ClearRequests().value_or(-1), 300);
  EXPECT_EQ(Occurrences("secret-prompt-"), 0u);

  // Recording goes on, and what comes after the clear is kept.
  SaveAnswered("later", "after-the-clear");
  Settle();
  EXPECT_EQ(StoredIDs(), std::vector<std::string>{"later"});
  // Closing a SQLite database can move pages from its log into the main file, so the files are
  // counted once more afterwards.
  store_.reset();
  EXPECT_EQ(Occurrences("secret-prompt-"), 0u);
  EXPECT_GT(Occurrences("after-the-clear"), 0u);
}

TEST_F(StoreFileTest, ADeletedOrReplacedFileIsRecreatedAndRecordingGoesOn) {
  const std::string path = config_.DBPath;
  // Both cases run on the same open store, so the second starts with the file that was recreated
  // in the first. The lambdas capture nothing, which lets them convert to plain function pointers.
  struct Case {
    const char* name;
    void (*act)(const std::string& path);
  } cases[] = {
      {"deleted", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
      {"replaced",
       [](const std::string& p) {
         // Another file moved over the path, as a restore from a backup does.
         const std::string other = p + ".other";
         { std::ofstream(other) << ""; }
         // The path now names an empty file, while a handle opened earlier still refers to the old
         // one. Unlike after the unlink, a check that the path exists would see nothing wrong.
         ASSERT_EQ(std::rename(other.c_str(), p.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the message of the first out of the search in the second.
    LogCapture log;
    // Settled into the old file and lost with it, which is why the list below holds only the later
    // records.
    SaveAnswered(std::string("before-") + c.name, "x");
    Settle();
    c.act(path);
    for (int i = 0; i < 3; ++i)
      SaveAnswered(std::string("after-") + c.name + std::to_string(i), "y");
    Settle();
    // Newest first even though the timestamps are equal.
    EXPECT_EQ(StoredIDs(), (std::vector<std::string>{std::string("after-") + c.name + "2",
                                                     std::string("after-") + c.name + "1",
                                                     std::string("after-") + c.name + "0"}));
    EXPECT_EQ(store_->Recording().dropped, 0);
    std::string lines = log.text();
    const std::string said = "⚠️ The database file " + path + " was deleted or replaced";
    ASSERT_NE(lines.find(said), std::string::npos) << lines;
    EXPECT_EQ(lines.find(said, lines.find(said) + 1), std::string::npos) << "logged twice";
  }
  // The new file is a whole database of its own, found again after a restart.
  store_.reset();
  Open();
  EXPECT_EQ(StoredIDs().size(), 3u);
  // A connection apart from the store's own checks the file; integrity_check answers with one row
  // reading "ok" when it finds no damage.
  auto conn = sqlite::Connection::Open(path, sqlite::Connection::Mode::kReadWrite);
  ASSERT_TRUE(conn.has_value());
  auto check = (*conn)->Prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.has_value());
  ASSERT_TRUE(check->Step().value_or(false));
  EXPECT_EQ(check->Text(0).value_or(""), "ok");
}

TEST_F(StoreFileTest, AnswersBeyondTheCapAreKeptTruncatedAndMarked) {
  // The store from SetUp was made without this cap, so it is closed and another opened with a cap
  // of 8192 bytes.
  store_.reset();
  config_.MaxResponseBytes = 8 << 10;
  Open();
  auto whole = [](std::string body) {
    model::ResponseLog r;
    r.StatusCode = 200;
    r.Body = std::move(body);
    return r;
  };
  // A whole answer as the relay records it: shared with the client's copy, not held twice.
  model::ResponseLog shared;
  shared.StatusCode = 200;
  shared.SharedBody =
      std::make_shared<const std::string>("{\"text\":\"" + std::string(20000, 'v') + "\"}");
  model::ResponseLog streamed = whole(R"({"content":[]})");
  streamed.IsStreaming = true;
  // Each chunk is 6 + 200 = 206 bytes, so 100 of them make 20600 and at most 39 whole ones fit
  // under the cap.
  streamed.StreamingChunks.assign(100, "data: " + std::string(200, 's'));
  struct Case {
    const char* id;
    model::ResponseLog response;
    bool truncated;
  } cases[] = {
      {"small", whole(R"({"id":"msg_1"})"), false},
      {"whole", whole("{\"text\":\"" + std::string(20000, 'w') + "\"}"), true},
      {"shared", shared, true},
      {"stream", streamed, true},
  };
  for (const Case& c : cases) {
    model::RequestLog r = Record(c.id, c.id);
    ASSERT_TRUE(store_->SaveRequest(r).has_value());
    r.Response = c.response;
    ASSERT_TRUE(store_->UpdateRequestWithResponse(r).has_value());
  }
  Settle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = store_->GetRequestByID(c.id);
    ASSERT_TRUE(got.has_value() && got->has_value() && (*got)->Response.has_value());
    const model::ResponseLog& stored = *(*got)->Response;
    EXPECT_EQ(stored.Truncated, c.truncated);
    // The cap holds for the body, the text and the chunks together, so their sizes are added up.
    size_t kept = stored.Body.size() + stored.BodyText.size();
    for (const auto& chunk : stored.StreamingChunks) kept += chunk.size();
    EXPECT_LE(kept, 8u << 10);
    if (!c.truncated) {
      EXPECT_EQ(stored.Body, c.response.Body);
    }
  }
  auto cut = store_->GetRequestByID("whole");
  // JSON cut in the middle no longer parses, so the kept beginning comes back as BodyText and Body
  // stays empty.
  EXPECT_TRUE((*cut)->Response->Body.empty());
  EXPECT_TRUE((*cut)->Response->BodyText.starts_with("{\"text\":\"www"));
  auto cut_shared = store_->GetRequestByID("shared");
  EXPECT_TRUE((*cut_shared)->Response->Body.empty());
  EXPECT_TRUE((*cut_shared)->Response->BodyText.starts_with("{\"text\":\"vvv"));
  auto stream = store_->GetRequestByID("stream");
  EXPECT_GT((*stream)->Response->StreamingChunks.size(), 10u);
  // Chunks are kept from the start of the stream, and the first is unaltered.
  EXPECT_EQ((*stream)->Response->StreamingChunks[0], "data: " + std::string(200, 's'));
}

}  // namespace
}  // namespace tapwise::store
