// Request bodies stored after the prefix they share with an earlier body: every read gives
// the bytes as saved, on both engines, whatever each body was stored after.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/open_storage.h"
#include "store/sqlite/sqlite_record_rows.h"
#include "support/store_backends.h"

namespace tapwise::store {
namespace {

// A client's request of turn `turns` of a session: the whole conversation so far.
std::string Conversation(const std::string& system, int turns, const std::string& session = "s") {
  std::string body = R"({"model":"claude-sonnet-4-5","system":")" + system + R"(","messages":[)";
  for (int t = 1; t <= turns; ++t) {
    if (t > 1) body += ",";
    body += R"({"role":"user","content":"turn )" + std::to_string(t) + " of " + session + " " +
            std::string(200, 'a' + t % 26) + R"("})";
  }
  return body + R"(],"max_tokens":1024,"stream":true})";
}

struct Saved {
  std::string id;
  std::string user;
  std::string body;
};

class StoredBodiesTest : public ::testing::TestWithParam<Backend> {
 protected:
  StoredBodiesTest() : history_(GetParam()) {}

  void SetUp() override {
    auto opened = OpenStorage(history_.config());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_ = std::move(opened->store);
  }

  // Queued one after another, so that some share a commit.
  void SaveAll(const std::vector<Saved>& rows) {
    for (const Saved& s : rows) {
      model::RequestLog r;
      r.RequestID = s.id;
      r.Timestamp = "2024-05-01T10:00:00Z";
      r.Method = "POST";
      r.Endpoint = "/v1/messages";
      r.SharedBody = std::make_shared<const std::string>(s.body);
      r.ContentType = "application/json";
      r.User = s.user;
      ASSERT_TRUE(store_->SaveRequest(r).has_value());
    }
    ASSERT_TRUE(store_->Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  }

  std::string Raw(const std::string& id) {
    auto raw = store_->GetRequestBody(id);
    EXPECT_TRUE(raw.has_value()) << raw.error().message();
    if (!raw || !*raw) return "(none)";
    EXPECT_EQ((*raw)->content_type, "application/json");
    return (*raw)->bytes;
  }

  // The row the stored body builds on; empty for a body stored whole.
  std::string BaseOf(const std::string& id) {
    return history_.Query("SELECT body_base FROM requests WHERE id = '" + id + "'");
  }

  // Every read path gives each body as saved.
  void ExpectReadsBack(const std::vector<Saved>& rows) {
    auto all = store_->GetAllRequests("all");
    ASSERT_TRUE(all.has_value()) << all.error().message();
    // Another user's rows outlive a clear on a shared server.
    ASSERT_GE(all->size(), rows.size());
    for (const Saved& s : rows) {
      SCOPED_TRACE(s.id);
      EXPECT_EQ(Raw(s.id), s.body);
      auto record = store_->GetRequestByID(s.id);
      ASSERT_TRUE(record.has_value() && record->has_value());
      EXPECT_EQ((*record)->Body, NormalizeJSON(s.body).value());
      auto listed = std::find_if(all->begin(), all->end(),
                                 [&](const model::RequestLog& r) { return r.RequestID == s.id; });
      ASSERT_NE(listed, all->end());
      EXPECT_EQ(listed->Body, (*record)->Body);
    }
  }

  BackendHistory history_;
  std::unique_ptr<StorageService> store_;
};

INSTANTIATE_TEST_SUITE_P(Engines, StoredBodiesTest,
                         ::testing::Values(Backend::kSQLite, Backend::kPostgres), BackendName);

TEST_P(StoredBodiesTest, EachBodyIsStoredAfterTheRightOneAndReadsBack) {
  const std::string sys = "You are a coding assistant.";
  const std::string changed = "You are a careful coding assistant.";
  struct Case {
    const char* name;
    std::vector<Saved> rows;
    std::vector<std::string> bases;  // by row: what it is stored after ("" for whole)
  };
  std::vector<Case> cases = {
      {"first body", {{"f1", "", Conversation(sys, 1)}}, {""}},
      {"append-only chain",
       {{"a1", "", Conversation(sys, 1)},
        {"a2", "", Conversation(sys, 2)},
        {"a3", "", Conversation(sys, 3)},
        {"a4", "", Conversation(sys, 4)}},
       {"", "a1", "a2", "a3"}},
      {"a changed system prompt",
       {{"c1", "", Conversation(sys, 2)}, {"c2", "", Conversation(changed, 3)}},
       {"", ""}},
      {"a body sharing less than half",
       {{"h1", "", Conversation(sys, 1)},
        {"h2", "", Conversation(sys, 1) + std::string(2000, ' ')}},
       {"", ""}},
      {"sessions of two users interleaved",
       {{"u1", "alice", Conversation(sys, 1, "alice")},
        {"v1", "bob", Conversation(sys, 1, "bob")},
        {"u2", "alice", Conversation(sys, 2, "alice")},
        {"v2", "bob", Conversation(sys, 2, "bob")},
        {"u3", "alice", Conversation(sys, 3, "alice")}},
       {"", "", "u1", "v1", "u2"}},
      // A client's invalid UTF-8 reaches the store replaced by U+FFFD; a body that differs
      // from it in the middle of such a character keeps that whole character, so what it
      // stores stays text (PostgreSQL refuses anything else).
      {"replaced invalid UTF-8",
       {{"r1", "", Conversation("x\xEF\xBF\xBD", 3)}, {"r2", "", Conversation("x\xEF\xBF\xBE", 3)}},
       {"", "r1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->ClearRequests().has_value());
    SaveAll(c.rows);
    for (size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(BaseOf(c.rows[i].id), c.bases[i]) << c.rows[i].id;
    }
    ExpectReadsBack(c.rows);
  }
}

TEST_P(StoredBodiesTest, AChainLongerThanItsBoundStartsAgainWhole) {
  std::vector<Saved> rows;
  for (int t = 1; t <= kMaxBodyPieces + 8; ++t) {
    rows.push_back({"t" + std::to_string(t), "", Conversation("sys", t)});
  }
  SaveAll(rows);
  for (int t = 1; t <= kMaxBodyPieces + 8; ++t) {
    // Rows 1 and 33 are whole; each other one builds on the row before it.
    bool whole = t == 1 || t == kMaxBodyPieces + 1;
    EXPECT_EQ(BaseOf(rows[t - 1].id), whole ? "" : rows[t - 2].id) << t;
  }
  ExpectReadsBack(rows);
  // The database holds each turn's new text, not the conversation again.
  size_t sent = 0;
  for (const Saved& s : rows) sent += s.body.size();
  size_t kept = std::stoul(history_.Query("SELECT sum(length(body)) FROM requests"));
  EXPECT_LT(kept * 4, sent);
}

TEST_P(StoredBodiesTest, RowsStoredWholeBeforeReadBackAndLaterOnesAfterAClearStandAlone) {
  // A row as stored before bodies were kept by their shared prefix: body_base NULL.
  const std::string old_body = Conversation("old", 2);
  history_.Exec(
      "INSERT INTO requests (id, timestamp, method, endpoint, headers, body, content_type, "
      "user_name, instance) VALUES ('old1', '2024-01-01T00:00:00Z', 'POST', '/v1/messages', "
      "'{}', '" +
      old_body + "', 'application/json', 'alice@laptop', 'laptop:3001')");
  EXPECT_EQ(Raw("old1"), old_body);

  SaveAll({{"n1", "", Conversation("new", 1)}, {"n2", "", Conversation("new", 2)}});
  EXPECT_EQ(BaseOf("n2"), "n1");
  // The rows the writer remembers are gone: the next body is stored whole, and reads back.
  ASSERT_TRUE(store_->ClearRequests().has_value());
  SaveAll({{"n3", "", Conversation("new", 3)}});
  EXPECT_EQ(BaseOf("n3"), "");
  EXPECT_EQ(Raw("n3"), Conversation("new", 3));
  auto missing = store_->GetRequestBody("n1");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

}  // namespace
}  // namespace tapwise::store
