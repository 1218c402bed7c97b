// The store's answers, checked on both engines with the same cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "store/open_storage.h"
#include "support/store_backends.h"

namespace tapwise::store {
namespace {

// Used as page and limit, this makes the row offset (page - 1) * limit overflow 64 bits, so the
// paging cases can require an empty page instead of a wrapped offset.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Builds a complete record whose body carries the id and the model. Both are pasted into the JSON
// unescaped, so they must not contain quotes or backslashes. User and Instance stay empty, which
// makes the store fill in the configured origin; tests that need another owner set User
// afterwards.
model::RequestLog Record(const std::string& id, const std::string& timestamp,
                         const std::string& model = "claude-3-opus") {
  model::RequestLog r;
  r.RequestID = id;
  r.Timestamp = timestamp;
  r.Method = "POST";
  r.Endpoint = "/v1/messages";
  r.Headers = {{"Anthropic-Version", {"2023-06-01"}}, {"X-Api-Key", {"[REDACTED]"}}};
  r.Body = R"({"model":")" + model + R"(","messages":[{"role":"user","content":"hi )" + id +
           R"("}],"max_tokens":5})";
  r.Model = model;
  r.OriginalModel = model;
  r.RoutedModel = model;
  r.UserAgent = "cli/1.0";
  r.ContentType = "application/json";
  return r;
}

// Gives the time i minutes after midnight, so 50 becomes "2024-01-01T00:50:00Z". The zero padding
// keeps text order equal to time order, which the listings sort by; i must stay below 1440 to
// remain a valid time of day.
std::string Minute(int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "2024-01-01T%02d:%02d:00Z", i / 60, i % 60);
  return buf;
}

// Reduces a listing to its ids in the order served, so one comparison checks both which rows came
// back and how they are sorted.
template <class T>
std::vector<std::string> IDs(const std::vector<T>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    // The choice has to be made at compile time: a summary names its key `id` and a full record
    // names it `RequestID`, so the branch not taken would not compile for the other type.
    if constexpr (std::is_same_v<T, RequestSummary>) {
      ids.push_back(r.id);
    } else {
      ids.push_back(r.RequestID);
    }
  }
  return ids;
}

// Runs each test body once per engine, with a new fixture every time. history_ supplies the
// engine's configuration and raw SQL access, while store_ is the object under test. Members are
// destroyed in reverse order, so the store goes before the history it was opened on; keep the
// declarations in this order.
class BothStoresTest : public ::testing::TestWithParam<Backend> {
 protected:
  BothStoresTest() : history_(GetParam()) {}

  void SetUp() override {
    auto opened = OpenStorage(history_.config());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_ = std::move(opened->store);
  }

  // Saves one record and waits until it is committed, so the next read sees it and successive
  // calls fix the insertion order. A failed ASSERT here leaves only this helper, and the calling
  // test carries on.
  void Save(const model::RequestLog& r) {
    auto id = store_->SaveRequest(r);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(*id, r.RequestID);
    Settle();
  }

  // Waits until the writer has committed what was queued.
  void Settle() {
    // The deadline bounds the wait: a writer that has not finished within ten seconds fails the
    // test instead of hanging it.
    ASSERT_TRUE(store_->Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  }

  // Uses EXPECT because ASSERT needs a function returning void. After a failed read it returns an
  // empty list, so the caller's comparison still runs.
  std::vector<model::RequestLog> All(const std::string& filter = "all") {
    auto all = store_->GetAllRequests(filter);
    EXPECT_TRUE(all.has_value()) << all.error().message();
    return all.value_or(std::vector<model::RequestLog>{});
  }

  BackendHistory history_;
  std::unique_ptr<StorageService> store_;
};

INSTANTIATE_TEST_SUITE_P(Engines, BothStoresTest,
                         ::testing::Values(Backend::kSQLite, Backend::kPostgres), BackendName);

TEST_P(BothStoresTest, RecordReadsBackAsSavedWithItsOrigin) {
  model::RequestLog saved = Record("abc123", "2024-05-01T10:00:00+02:00");
  // The keys are out of alphabetical order and the text holds <, >, & and a non-ASCII letter, so
  // the read below shows what re-encoding does to a body.
  saved.Body =
      R"({"model":"m","messages":[{"role":"user","content":"a <b> & c é"}],"max_tokens":1024})";
  // An empty model name must come back as an empty string, not be replaced by the requested model.
  saved.OriginalModel = "";
  Save(saved);
  model::RequestLog other = Record("def456", "2024-05-01T10:00:01+02:00");
  other.User = "bob@desk";
  other.Instance = "desk:4000";
  Save(other);

  auto got = store_->GetRequestByID("abc123");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  const model::RequestLog& r = **got;
  EXPECT_EQ(r.Timestamp, "2024-05-01T10:00:00+02:00");
  EXPECT_EQ(r.Headers, saved.Headers);
  EXPECT_EQ(
      r.Body,
      R"({"max_tokens":1024,"messages":[{"content":"a \u003cb\u003e \u0026 c é","role":"user"}],"model":"m"})");
  EXPECT_EQ(r.Model, "claude-3-opus");
  EXPECT_EQ(r.OriginalModel, "");
  EXPECT_EQ(r.UserAgent, "cli/1.0");
  EXPECT_FALSE(r.Response.has_value());
  // A record without an origin gets the configured one; a record that names one keeps it.
  EXPECT_EQ(r.User, "alice@laptop");
  EXPECT_EQ(r.Instance, "laptop:3001");
  auto bob = store_->GetRequestByID("def456");
  ASSERT_TRUE(bob.has_value() && bob->has_value());
  EXPECT_EQ((*bob)->User, "bob@desk");
  EXPECT_EQ((*bob)->Instance, "desk:4000");

  // An id must match in full. A prefix of a stored id is a successful lookup with an empty
  // optional, not an error.
  EXPECT_FALSE(store_->GetRequestByID("abc12")->has_value());
  EXPECT_EQ(IDs(All()), (std::vector<std::string>{"def456", "abc123"}));
}

// The served form and the sort key are separate things. t0 and t1 are the same instant, yet t0
// sorts first because "T10" is greater than "T08". "yesterday" leads since 'y' is above '2', 'Z'
// puts t1 above the '.' of t2, the space in t3 is below 'T', and the empty text comes last.
TEST_P(BothStoresTest, TimestampsReadBackAsRFC3339AndOrderAsStored) {
  // Offsets and fractions are kept as written, a time without a zone is served as UTC, and text
  // that is no time at all is served as the year 1 zero time.
  const struct {
    std::string stored;
    std::string served;
  } cases[] = {
      {"2024-05-01T10:00:00+02:00", "2024-05-01T10:00:00+02:00"},
      {"2024-05-01T08:00:00Z", "2024-05-01T08:00:00Z"},
      {"2024-05-01T08:00:00.25-05:30", "2024-05-01T08:00:00.25-05:30"},
      {"2024-05-01 08:00:00", "2024-05-01T08:00:00Z"},
      {"yesterday", "0001-01-01T00:00:00Z"},
      {"", "0001-01-01T00:00:00Z"},
  };
  int n = 0;
  for (const auto& c : cases) Save(Record("t" + std::to_string(n++), c.stored));
  // Restarts the counter so that ids t0 to t5 line up with the cases again.
  n = 0;
  for (const auto& c : cases) {
    auto got = store_->GetRequestByID("t" + std::to_string(n++));
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->Timestamp, c.served) << c.stored;
  }
  // Newest first by the stored text, byte by byte.
  EXPECT_EQ(IDs(All()), (std::vector<std::string>{"t4", "t0", "t1", "t2", "t3", "t5"}));
}

TEST_P(BothStoresTest, RecordsOfTheSameSecondComeNewestInsertionFirst) {
  // The ids are saved in an order that is not alphabetical in either direction, so a tie broken by
  // id would give a different answer from b, a, c.
  for (const char* id : {"c", "a", "b"}) Save(Record(id, "2024-05-01T10:00:00Z"));
  const std::vector<std::string> want{"b", "a", "c"};
  EXPECT_EQ(IDs(All()), want);
  EXPECT_EQ(IDs(store_->ListRequests("all", 1, 10)->rows), want);
  EXPECT_EQ(IDs(store_->ListRequests("opus", 1, 2)->rows), (std::vector<std::string>{"b", "a"}));
  // Page 2 of size 2 starts after b and a, which leaves just c. Ties must be broken the same way
  // on each page, or rows would repeat or vanish between pages.
  EXPECT_EQ(IDs(store_->ListRequestSummaries("all", 2, 2)->rows), std::vector<std::string>{"c"});
}

// A model filter is a LIKE-style pattern found anywhere in the requested model, with ASCII case
// folded, whereas a user filter is an exact comparison. The cases run through three listings,
// which must agree.
TEST_P(BothStoresTest, ModelAndUserFilters) {
  const struct {
    std::string model, user;
  } rows[] = {
      {"claude-3-opus", "alice@laptop"},
      {"Claude-Sonnet", "bob@desk"},
      {"gpt-4o", "alice@laptop"},
      {"small", "bob@desk"},
      {"x_y", "carol@box"},
      {"xay", "alice@laptop"},
      {"", "bob@desk"},
      {"Élan", "alice@laptop"},
  };
  int n = 0;
  for (const auto& row : rows) {
    model::RequestLog r = Record("m" + std::to_string(n), Minute(n), row.model);
    r.User = row.user;
    Save(r);
    ++n;
  }
  model::RequestLog routed = Record("routed", Minute(50), "claude-haiku");
  routed.RoutedModel = "gpt-4o-mini";  // found by the requested model only
  Save(routed);                        // by the configured user, alice@laptop

  // "ALL" finds m3 because "small" contains it. "c%e" finds the claude rows, as % spans any run of
  // characters. The quote in the last case must be treated as data, so it matches no user.
  const struct {
    std::string model, user;
    std::vector<std::string> ids;  // newest first
  } cases[] = {
      {"all", "all", {"routed", "m7", "m6", "m5", "m4", "m3", "m2", "m1", "m0"}},
      {"", "", {"routed", "m7", "m6", "m5", "m4", "m3", "m2", "m1", "m0"}},
      {"ALL", "all", {"m3"}},  // only "all" in lower case means no filter
      {"CLAUDE", "all", {"routed", "m1", "m0"}},
      {"x_y", "all", {"m5", "m4"}},  // _ matches any one character
      {"c%e", "all", {"routed", "m1", "m0"}},
      {"50%", "all", {}},
      {"\\", "all", {}},  // no escape character
      {"LAN", "all", {"m7"}},
      {"élan", "all", {}},  // letter case is folded for ASCII only
      {"ÉLAN", "all", {"m7"}},
      {"all", "alice@laptop", {"routed", "m7", "m5", "m2", "m0"}},
      {"all", "bob@desk", {"m6", "m3", "m1"}},
      {"all", "Bob@desk", {}},  // users match exactly
      {"all", "bob", {}},
      {"claude", "bob@desk", {"m1"}},
      {"gpt", "carol@box", {}},
      {"all", "nobody' OR '1'='1", {}},
  };
  for (const auto& c : cases) {
    const std::string label = c.model + " / " + c.user;
    const HistoryFilter filter(c.model, c.user);
    auto page = store_->ListRequests(filter, 1, 100);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_EQ(IDs(page->rows), c.ids) << label;
    // The total can be compared with the number of ids because the limit of 100 exceeds the nine
    // stored rows.
    EXPECT_EQ(page->total, static_cast<int64_t>(c.ids.size())) << label;
    auto summaries = store_->ListRequestSummaries(filter, 1, 100);
    ASSERT_TRUE(summaries.has_value()) << summaries.error().message();
    EXPECT_EQ(IDs(summaries->rows), c.ids) << label;
    // GetAllRequests filters by model alone, so it is comparable only where the case does not
    // narrow the user.
    if (c.user == "all") {
      EXPECT_EQ(IDs(All(c.model)), c.ids) << label;
    }
  }
}

TEST_P(BothStoresTest, PagesAndTotals) {
  for (int i = 0; i < 25; ++i) {
    model::RequestLog r = Record("r" + std::to_string(i), Minute(i));
    // r0, r5, r10, r15 and r20 belong to bob; the other twenty have no user and get the configured
    // alice@laptop.
    r.User = i % 5 == 0 ? "bob@desk" : "";
    Save(r);
  }
  // Page 0 with limit 0 is served as the first page of ten rows. Page 2 of 12 skips r24 to r13 and
  // starts at r12. Page 3 with limit kMax has an offset beyond 64 bits and must be empty, with the
  // total still 25. For alice, page 2 of 19 holds the one row left of twenty, r1.
  const struct {
    std::string user;
    int64_t page, limit;
    int64_t total;
    std::vector<std::string> ids;
  } cases[] = {
      {"all", 1, 3, 25, {"r24", "r23", "r22"}},
      {"all", 3, 10, 25, {"r4", "r3", "r2", "r1", "r0"}},
      // Pages on either side of the middle, whole and cut short by the end.
      {"all",
       2,
       12,
       25,
       {"r12", "r11", "r10", "r9", "r8", "r7", "r6", "r5", "r4", "r3", "r2", "r1"}},
      {"all",
       2,
       13,
       25,
       {"r11", "r10", "r9", "r8", "r7", "r6", "r5", "r4", "r3", "r2", "r1", "r0"}},
      {"all", 7, 3, 25, {"r6", "r5", "r4"}},
      {"bob@desk", 2, 2, 5, {"r10", "r5"}},
      {"bob@desk", 4, 1, 5, {"r5"}},
      {"all", 4, 10, 25, {}},
      {"all", 0, 0, 25, {"r24", "r23", "r22", "r21", "r20", "r19", "r18", "r17", "r16", "r15"}},
      {"all", kMax, 10, 25, {}},
      {"all", 3, kMax, 25, {}},
      {"all", kMax, kMax, 25, {}},
      {"bob@desk", 1, 2, 5, {"r20", "r15"}},
      {"bob@desk", 3, 2, 5, {"r0"}},
      {"alice@laptop", 2, 19, 20, {"r1"}},
  };
  for (const auto& c : cases) {
    auto page = store_->ListRequests(HistoryFilter("all", c.user), c.page, c.limit);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_EQ(page->total, c.total) << c.user << " " << c.page << "/" << c.limit;
    EXPECT_EQ(IDs(page->rows), c.ids) << c.user << " " << c.page << "/" << c.limit;
  }

  // GetRequests treats its bounds differently from ListRequests. A page below 1 gives a negative
  // offset that counts as 0, even for the smallest 64-bit page, where the plain arithmetic would
  // overflow; an offset too large gives an empty page.
  const struct {
    int64_t page, limit;
    std::vector<std::string> ids;
  } whole[] = {
      {2, 3, {"r21", "r20", "r19"}},
      {0, 2, {"r24", "r23"}},  // offset -2 counts as 0
      {kMax, kMax, {}},
      {std::numeric_limits<int64_t>::min(), 2, {"r24", "r23"}},
  };
  for (const auto& c : whole) {
    auto page = store_->GetRequests(c.page, c.limit);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_EQ(page->total, 25);
    EXPECT_EQ(IDs(page->rows), c.ids) << c.page << "/" << c.limit;
  }
  auto unlimited = store_->GetRequests(1, -1);  // a negative limit is no limit
  ASSERT_TRUE(unlimited.has_value()) << unlimited.error().message();
  EXPECT_EQ(unlimited->rows.size(), 25u);
}

// Pages deep in a history of a few thousand records spread over days, recorded out of time
// order and with records of the same second: every page holds the rows of that place in
// the whole order, from either end, filtered or not.
TEST_P(BothStoresTest, DeepPagesHoldTheRowsOfTheirPlaceInTheWholeOrder) {
  constexpr int kRecords = 2600;
  struct Sent {
    std::string id, time, user, model;
    int order;
  };
  std::vector<Sent> sent;
  for (int i = 0; i < kRecords; ++i) {
    // 7919 shares no factor with 2600, so the remainder takes each value from 0 to 2599 once. That
    // scatters the times: record 1 lands in slot 119 and record 2 in slot 238. Slots are 83
    // seconds apart, which spreads the history over about two and a half days.
    const time_t t = 1717200000 + static_cast<time_t>((i * 7919) % kRecords) * 83;
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    // The cycles of 3 and 4 overlap independently, so either user has records of both models and a
    // combined filter selects a real subset.
    Sent s{"r" + std::to_string(i), buf, i % 3 == 0 ? "bob@desk" : "alice@laptop",
           i % 4 == 0 ? "claude-haiku-4-5" : "claude-3-opus", i};
    // Record 13 takes the time of record 12, and so on, giving 199 such ties that only insertion
    // order can settle.
    if (i % 13 == 0 && i > 0) s.time = sent.back().time;  // the same second as the one before
    model::RequestLog r = Record(s.id, s.time, s.model);
    r.User = s.user;
    // Saves without waiting after each record; the single Settle after the loop covers the whole
    // batch.
    ASSERT_TRUE(store_->SaveRequest(r).has_value());
    sent.push_back(std::move(s));
  }
  Settle();
  // The reference order: later time first, then later insertion. Comparing the times as text is
  // sound because they are all UTC in one fixed-width format.
  std::vector<Sent> newest = sent;
  std::stable_sort(newest.begin(), newest.end(), [](const Sent& a, const Sent& b) {
    return a.time != b.time ? a.time > b.time : a.order > b.order;
  });

  const struct {
    std::string model, user;
  } filters[] = {{"all", "all"}, {"all", "bob@desk"}, {"HAIKU", "all"}, {"opus", "alice@laptop"}};
  for (const auto& f : filters) {
    std::vector<std::string> want;
    for (const Sent& s : newest) {
      // find is case-sensitive, so the expected rows are picked with "haiku" while the store is
      // asked for "HAIKU".
      const bool model = f.model == "all" ||
                         s.model.find(f.model == "HAIKU" ? "haiku" : f.model) != std::string::npos;
      if (model && (f.user == "all" || s.user == f.user)) want.push_back(s.id);
    }
    const int64_t total = static_cast<int64_t>(want.size());
    for (const int64_t limit : {50, 37}) {
      // Rounds up to the number of the last page. With 2600 rows, a limit of 50 gives 52 full
      // pages, and 37 gives 71 pages, the last holding 10 rows.
      const int64_t last = (total + limit - 1) / limit;
      // Covers both ends, the two pages around the middle, and two at a depth of about 1000 rows.
      // With a limit of 50 those are pages 21 and 22, at offsets 1000 and 1050.
      for (const int64_t page : {int64_t{1}, 1000 / limit + 1, 1000 / limit + 2, last / 2,
                                 last / 2 + 1, last - 1, last}) {
        SCOPED_TRACE(f.model + "/" + f.user + " page " + std::to_string(page) + " of " +
                     std::to_string(limit));
        auto got = store_->ListRequestSummaries(HistoryFilter(f.model, f.user), page, limit);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->total, total);
        // Both ends are clamped to the list. The HAIKU filter matches 650 rows, so its page 21 of
        // 50 lies past the end and must be empty while the total stays 650.
        const auto from = std::min<size_t>(want.size(), (page - 1) * limit);
        const auto to = std::min<size_t>(want.size(), from + limit);
        EXPECT_EQ(IDs(got->rows), std::vector<std::string>(want.begin() + from, want.begin() + to));
      }
    }
  }
}

// Rows are changed by SQL that does not pass through the store's methods, and the totals must
// still match the table. Afterwards r0, r1 and r4 are bob's, r2 and r3 are alice's, r1 and r2 are
// gpt-4o, and two rows have no user set.
TEST_P(BothStoresTest, TotalsFollowChangesMadeOutsideTheStore) {
  for (int i = 0; i < 6; ++i) {
    model::RequestLog r = Record("r" + std::to_string(i), Minute(i));
    r.User = i < 4 ? "alice@laptop" : "bob@desk";
    Save(r);
  }
  history_.Exec("UPDATE requests SET user_name = 'bob@desk' WHERE id IN ('r0', 'r1')");
  history_.Exec("UPDATE requests SET model = 'gpt-4o' WHERE id IN ('r1', 'r2')");
  // Writes the user and model back unchanged, so no total may move. Totals kept by counting
  // updates would drift here.
  history_.Exec("UPDATE requests SET response = NULL, user_name = user_name, model = model");
  history_.Exec("DELETE FROM requests WHERE id = 'r5'");
  history_.Exec(
      R"(INSERT INTO requests (id, "timestamp", method, endpoint, headers, body, user_agent,
            content_type, model, original_model, routed_model) VALUES
      ('nomodel', '2024-02-01T00:00:00Z', 'POST', '/v1/messages', '{}', '{}', '', '', NULL, '', ''),
      ('emptymodel', '2024-02-01T00:00:01Z', 'POST', '/v1/messages', '{}', '{}', '', '', '', '', ''))");
  // The row without a model counts in totals but cannot be decoded (as in the SQLite store).
  const struct {
    std::string model, user;
    int64_t total, rows;
  } cases[] = {
      {"all", "all", 7, 6},
      {"all", "alice@laptop", 2, 2},
      {"all", "bob@desk", 3, 3},
      {"all", "carol@box", 0, 0},
      {"all", "", 7, 6},
      {"GPT", "all", 2, 2},
      {"gpt", "bob@desk", 1, 1},
      {"opus", "alice@laptop", 1, 1},
      {"%", "all", 6, 6},
      {"_", "all", 5, 5},
      {"gpt-4o", "alice@laptop", 1, 1},
  };
  for (const auto& c : cases) {
    auto page = store_->ListRequestSummaries(HistoryFilter(c.model, c.user), 1, 10);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_EQ(page->total, c.total) << c.model << " / " << c.user;
    EXPECT_EQ(static_cast<int64_t>(page->rows.size()), c.rows) << c.model << " / " << c.user;
  }
  EXPECT_EQ(store_->GetRequests(1, 10)->total, 7);
}

TEST_P(BothStoresTest, UnreadableRowsAreSkippedInListingsAndReportedByID) {
  Save(Record("r0", Minute(0)));
  history_.Exec(
      R"(INSERT INTO requests (id, "timestamp", method, endpoint, headers, body, user_agent,
            content_type, model, original_model, routed_model, response, prompt_grade) VALUES
      ('badheaders', '2024-02-01T00:00:00Z', 'POST', '/v1/messages', 'not json', '{}', '', '', 'm', '', '', NULL, NULL),
      ('badbody', '2024-02-01T00:00:01Z', 'POST', '/v1/messages', '{}', '{"a":', '', '', 'm', '', '', NULL, NULL),
      ('nullagent', '2024-02-01T00:00:02Z', 'POST', '/v1/messages', '{}', '{}', NULL, '', 'm', '', '', NULL, NULL),
      ('badresponse', '2024-02-01T00:00:04Z', 'POST', '/v1/messages', '{}', '{}', '', '', 'm', '', '', 'garbage', '{"score":"x"}'))");
  // badresponse stays listed although its response and grade are broken: those two parts are
  // optional and read back as absent. Unreadable headers, an unreadable body or a NULL column drop
  // the whole row.
  const std::vector<std::string> readable = {"badresponse", "r0"};
  EXPECT_EQ(IDs(All()), readable);
  auto page = store_->ListRequests("all", 1, 10);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(IDs(page->rows), readable);
  EXPECT_EQ(page->total, 5);  // the count includes the rows that do not decode
  EXPECT_EQ(IDs(store_->ListRequestSummaries("all", 1, 10)->rows), readable);

  auto bad = store_->GetRequestByID("badresponse");
  ASSERT_TRUE(bad.has_value() && bad->has_value());
  EXPECT_FALSE((*bad)->Response.has_value());
  EXPECT_FALSE((*bad)->PromptGrade.has_value());
  EXPECT_EQ((*bad)->User, "");  // written by hand without an origin
  // A lookup names one row, so it must say why that row cannot be read instead of hiding it as a
  // listing does. Both kinds of lookup give the same error.
  const struct {
    std::string id, error_prefix;
  } errors[] = {
      {"badheaders", "failed to unmarshal headers: "},
      {"badbody", "failed to unmarshal body: "},
      {"nullagent", "failed to query request: column user_agent is NULL"},
  };
  for (const auto& e : errors) {
    auto by_id = store_->GetRequestByID(e.id);
    ASSERT_FALSE(by_id.has_value()) << e.id;
    EXPECT_TRUE(by_id.error().message().starts_with(e.error_prefix)) << by_id.error().message();
    auto short_id = store_->GetRequestByShortID(e.id);
    ASSERT_FALSE(short_id.has_value()) << e.id;
    EXPECT_TRUE(short_id.error().message().starts_with(e.error_prefix));
  }
}

TEST_P(BothStoresTest, ResponseAndGradeUpdatesAndSummaries) {
  model::RequestLog r = Record("upd", Minute(1));
  // The preview trims the ends and folds the newline and spaces between the words into one space,
  // giving "many words".
  r.Body =
      R"({"model":"m","stream":true,"messages":[{"role":"user","content":"  many\n words  "}]})";
  Save(r);
  auto before = store_->ListRequestSummaries("all", 1, 1);
  ASSERT_TRUE(before.has_value() && before->rows.size() == 1);
  EXPECT_TRUE(before->rows[0].isStreaming);
  EXPECT_FALSE(before->rows[0].statusCode.has_value());
  EXPECT_EQ(before->rows[0].preview, "many words");
  EXPECT_EQ(before->rows[0].user, "alice@laptop");

  r.Response.emplace();
  r.Response->StatusCode = 200;
  r.Response->Body = R"({ "id": "msg_1", "usage": {"input_tokens": 3, "output_tokens": 9} })";
  r.Response->ResponseTime = 42;
  // The two responses and the grade are queued without waiting in between. They must be applied in
  // call order for 529 to win over 200.
  ASSERT_TRUE(store_->UpdateRequestWithResponse(r).has_value());
  r.Response->StatusCode = 529;  // a later call replaces the earlier response
  ASSERT_TRUE(store_->UpdateRequestWithResponse(r).has_value());
  model::PromptGrade grade;
  grade.Score = 4;
  grade.Criteria["clarity"] = {3, "ok"};
  ASSERT_TRUE(store_->UpdateRequestWithGrading("upd", grade).has_value());
  Settle();

  auto got = store_->GetRequestByID("upd");
  ASSERT_TRUE(got.has_value() && got->has_value());
  ASSERT_TRUE((*got)->Response.has_value());
  EXPECT_EQ((*got)->Response->StatusCode, 529);
  // The response body is stored re-encoded, so the spaces of the original are gone.
  EXPECT_EQ((*got)->Response->Body,
            R"({"id":"msg_1","usage":{"input_tokens":3,"output_tokens":9}})");
  ASSERT_TRUE((*got)->PromptGrade.has_value());
  EXPECT_EQ((*got)->PromptGrade->Criteria.at("clarity").Feedback, "ok");

  auto after = store_->ListRequestSummaries("all", 1, 1);
  ASSERT_TRUE(after.has_value() && after->rows.size() == 1);
  // The summary takes its status, time and token counts from the stored response, so these are
  // filled only after the update.
  EXPECT_EQ(after->rows[0].statusCode, 529);
  EXPECT_EQ(after->rows[0].responseTime, 42);
  EXPECT_EQ(after->rows[0].inputTokens, 3);
  EXPECT_EQ(after->rows[0].outputTokens, 9);

  // An unknown id is a success that changes nothing.
  model::RequestLog unknown = Record("nope", Minute(2));
  unknown.Response.emplace();
  EXPECT_TRUE(store_->UpdateRequestWithResponse(unknown).has_value());
  Settle();
  EXPECT_EQ(IDs(All()), std::vector<std::string>{"upd"});
}

TEST_P(BothStoresTest, ADuplicateIDKeepsTheFirstRecordAndUndecodableOnesAreRefused) {
  Save(Record("dup", Minute(1)));
  model::RequestLog again = Record("dup", Minute(2));
  again.Model = "other";
  Save(again);  // queued; the writer keeps the stored row
  auto stored = store_->GetRequestByID("dup");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->Timestamp, Minute(1));
  EXPECT_EQ((*stored)->Model, "claude-3-opus");
  // The body is encoded before anything is queued, so this failure reaches the caller at once and
  // no row is written. A duplicate id, by contrast, is still reported as saved.
  model::RequestLog bad = Record("badjson", Minute(3));
  bad.Body = "{not json";
  auto saved = store_->SaveRequest(bad);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().message().starts_with("failed to marshal body: "));
  EXPECT_EQ(IDs(All()), std::vector<std::string>{"dup"});
}

TEST_P(BothStoresTest, ClearingRemovesTheHistoryThisStoreOwns) {
  // These records name no user and so belong to the configured one, which is what marks them as
  // this store's own on a shared server.
  for (int i = 0; i < 3; ++i) Save(Record("mine" + std::to_string(i), Minute(i)));
  model::RequestLog theirs = Record("theirs", Minute(9));
  theirs.User = "bob@desk";
  Save(theirs);
  auto deleted = store_->ClearRequests();
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  if (GetParam() == Backend::kSQLite) {
    // The file is the user's own.
    EXPECT_EQ(*deleted, 4);
    EXPECT_TRUE(All().empty());
  } else {
    // The server is the team's: the others' records stay.
    EXPECT_EQ(*deleted, 3);
    EXPECT_EQ(IDs(All()), std::vector<std::string>{"theirs"});
  }
  // A second clearing succeeds with 0 rows. The fallback of -1 keeps an error from passing as an
  // empty result.
  EXPECT_EQ(store_->ClearRequests().value_or(-1), 0);
}

TEST_P(BothStoresTest, ShortIDFindsTheNewestRowEndingWithIt) {
  Save(Record("aaaa0000deadbeef", Minute(1)));
  Save(Record("bbbb1111deadbeef", Minute(2)));
  Save(Record("cccc2222cafebabe", Minute(3)));
  // Two ids end this way, and the one with the later timestamp is returned together with its full
  // id.
  auto found = store_->GetRequestByShortID("deadbeef");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->second, "bbbb1111deadbeef");
  EXPECT_EQ(store_->GetRequestByShortID("CAFEBABE")->second, "cccc2222cafebabe");
  // The short id acts as a pattern too: "2_ca%" fits "22cafebabe", with _ standing for the last 2
  // and % for the rest. Letter case is ignored, as the line above shows.
  EXPECT_EQ(store_->GetRequestByShortID("2_ca%")->second, "cccc2222cafebabe");
  // "0000" occurs inside the first id but not at its end, so it does not match. Unlike a lookup by
  // full id, a miss here is an error.
  auto missing = store_->GetRequestByShortID("0000");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "request with ID 0000 not found");
}

// Writers and readers share one store. The threads only count failed calls, and the main thread
// checks the count after joining them.
TEST_P(BothStoresTest, ConcurrentWritersAndReaders) {
  constexpr int kWriters = 4, kReaders = 4, kPerWriter = 40;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the threads run; a reference would
    // mix up the ids and create duplicates.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        model::RequestLog r = Record("w" + std::to_string(w) + "-" + std::to_string(i), Minute(i));
        if (!store_->SaveRequest(r)) failures++;
        r.Response.emplace();
        // Follows the save without a Settle, so the update can be queued while its row is still
        // uncommitted.
        if (!store_->UpdateRequestWithResponse(r)) failures++;
      }
    });
  }
  for (int k = 0; k < kReaders; ++k) {
    threads.emplace_back([&] {
      while (writing) {
        if (!store_->ListRequests("all", 1, 10)) failures++;
        if (!store_->ListRequestSummaries(HistoryFilter("claude", "alice@laptop"), 2, 5))
          failures++;
        if (!store_->GetAllRequests("opus")) failures++;
      }
    });
  }
  // The first kWriters threads are the writers. They must be joined before the flag is cleared, so
  // that reads overlap all the writing, and the flag must be cleared before the readers are
  // joined, or they would loop forever.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writing = false;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  Settle();
  EXPECT_EQ(failures.load(), 0);
  // 4 writers with 40 records each make 160 rows, so a lost save shows up here even if no call
  // reported a failure.
  EXPECT_EQ(store_->ListRequests("all", 1, 1)->total, kWriters * kPerWriter);
}

}  // namespace
}  // namespace tapwise::store
