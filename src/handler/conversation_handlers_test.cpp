/*
 * Calls the conversation handlers directly with hand-made requests and an in-memory response
 * writer. Most tests write log files into a ConversationTree, let the real service read them and
 * compare the whole body, which also pins key order, null against an empty array, and the final
 * newline. Stub services stand in where a test needs a failure from the service or from the
 * encoder. Log output is captured where a test checks that the cause of an error is logged and not
 * sent.
 */
#include "handler/conversation_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/logger.h"
#include "conversations/conversation_json.h"
#include "json/writer.h"
#include "support/conversation_test_tree.h"

namespace tapwise::handler {
namespace {

using conversations::testing::ConversationTree;
using ::testing::HasSubstr;

// Keeps the reply in memory. The status reads 200 unless WriteHeader sets another before the first
// Write, so a handler that never answers also shows 200.
class FakeResponseWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers; }
  void WriteHeader(int code) override {
    // The first status wins, and a Write fixes it as well: an error status set after body text has
    // gone out does not show.
    if (!started_) status = code;
    started_ = true;
  }
  base::Result<size_t> Write(std::string_view data) override {
    started_ = true;
    // Counts calls, not bytes, so tests can tell no reply (0) from one sent in several slices.
    ++writes;
    body += data;
    return data.size();
  }
  void Flush() override {}

  http::Headers headers;
  int status = 200;
  std::string body;
  int writes = 0;

 private:
  bool started_ = false;
};

// Captures what the standard logger prints while it lives.
class LogCapture {
 public:
  // The sink belongs to the shared standard logger and points at this object, so captures must not
  // overlap.
  LogCapture() {
    base::Logger::Standard().SetSink([this](std::string_view line) { lines_ += line; });
  }
  // Without this reset the logger would go on calling into a destroyed object.
  ~LogCapture() { base::Logger::Standard().SetSink(nullptr); }
  const std::string& text() const { return lines_; }

 private:
  std::string lines_;
};

// The query is stored raw, so callers do their own percent-encoding. An empty id leaves the path
// variable out altogether.
http::Request Get(const std::string& query, const std::string& id = "") {
  http::Request r;
  r.method = "GET";
  r.raw_query = query;
  if (!id.empty()) r.path_vars["id"] = id;
  return r;
}

// Builds one log line. The message is inserted as raw JSON, so a plain text needs its own quotes:
// "\"hi\"". An empty timestamp leaves that member out.
std::string User(const std::string& timestamp, const std::string& message) {
  std::string line = "{\"type\":\"user\",\"message\":" + message;
  if (!timestamp.empty()) line += ",\"timestamp\":\"" + timestamp + "\"";
  return line + "}\n";
}

void ExpectPlainError(const FakeResponseWriter& w, int status, const std::string& message) {
  EXPECT_EQ(w.status, status);
  EXPECT_EQ(w.body, message + "\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
}

// Pass the body without its final newline; the helper adds the one that JSON replies end with.
void ExpectJSON(const FakeResponseWriter& w, int status, const std::string& body) {
  EXPECT_EQ(w.status, status);
  EXPECT_EQ(w.body, body + "\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
}

class ConversationHandlersTest : public ::testing::Test {
 protected:
  std::string List(const std::string& query) {
    FakeResponseWriter w;
    http::Request r = Get(query);
    handlers_.GetConversations(w, r);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    return w.body;
  }

  // Declaration order matters: the tree exists before the service that reads it, and handlers_
  // comes last because it keeps a reference to *service_. Destruction runs the other way round.
  ConversationTree tree_;
  std::unique_ptr<conversations::ConversationService> service_ =
      conversations::NewConversationService();
  ConversationHandlers handlers_{*service_};
};

TEST_F(ConversationHandlersTest, NoLogsGiveNullThenEmptyPages) {
  EXPECT_EQ(List(""), "{\"conversations\":null}\n");
  EXPECT_EQ(List("page=-3"), "{\"conversations\":null}\n");
  EXPECT_EQ(List("page=2"), "{\"conversations\":[]}\n");
  // A missing log directory counts as no conversations, not as a failure.
  std::filesystem::remove_all(tree_.root());
  EXPECT_EQ(List(""), "{\"conversations\":null}\n");
}

TEST_F(ConversationHandlersTest, SummaryMembersAndOrder) {
  // The log starts at 00:00:00.5Z with the assistant line and ends at 02:01:30.9+02:00, which is
  // 00:01:30.9Z, so the duration is 90400 ms. The formatted times lose their fractions but keep
  // the offset. All three lines count as requests, while the preview passes over the tool_result
  // line and takes "a<b", with "<" escaped.
  tree_.Write("proj/a.jsonl",
              "{\"type\":\"assistant\",\"timestamp\":\"2024-01-01T00:00:00.5Z\"}\n" +
                  User("2024-01-01T00:00:01Z", "{\"content\":[{\"type\":\"tool_result\"}]}") +
                  User("2024-01-01T02:01:30.9+02:00", "{\"content\":\"a<b\"}"));
  // A file without one readable line is still listed, with zero times, and therefore sorts last.
  tree_.Write("proj/empty.jsonl", "{broken\n");
  // Nested directories become a project name joined with a slash.
  tree_.Write("other/deep/b.jsonl", User("2024-01-02T00:00:00Z", "\"later\""));
  EXPECT_EQ(List(""),
            "{\"conversations\":["
            "{\"duration\":0,\"firstMessage\":\"later\",\"id\":\"b\","
            "\"lastActivity\":\"2024-01-02T00:00:00Z\",\"projectName\":\"other/deep\","
            "\"requestCount\":1,\"startTime\":\"2024-01-02T00:00:00Z\"},"
            "{\"duration\":90400,\"firstMessage\":\"a\\u003cb\",\"id\":\"a\","
            "\"lastActivity\":\"2024-01-01T02:01:30+02:00\",\"projectName\":\"proj\","
            "\"requestCount\":3,\"startTime\":\"2024-01-01T00:00:00Z\"},"
            "{\"duration\":0,\"firstMessage\":\"\",\"id\":\"empty\","
            "\"lastActivity\":\"0001-01-01T00:00:00Z\",\"projectName\":\"proj\","
            "\"requestCount\":0,\"startTime\":\"0001-01-01T00:00:00Z\"}]}\n");
}

TEST_F(ConversationHandlersTest, AFileOverTheBoundIsListedAsTooLarge) {
  // The bound is 64 bytes; the text of the message alone has 100.
  auto small = conversations::NewConversationServiceAt(tree_.root(), 64);
  ConversationHandlers handlers(*small);
  tree_.Write("p/big.jsonl", User("2024-01-02T00:00:00Z", "\"" + std::string(100, 'x') + "\""));
  // 1704153600 is 2024-01-02T00:00:00Z, the value expected for both times. Neither a preview nor a
  // message count is reported for such a file.
  tree_.SetModTime("p/big.jsonl", 1704153600);
  FakeResponseWriter w;
  http::Request r = Get("");
  handlers.GetConversations(w, r);
  ExpectJSON(w, 200,
             "{\"conversations\":[{\"duration\":0,\"firstMessage\":\"\",\"id\":\"big\","
             "\"lastActivity\":\"2024-01-02T00:00:00Z\",\"projectName\":\"p\","
             "\"requestCount\":0,\"startTime\":\"2024-01-02T00:00:00Z\",\"tooLarge\":true}]}");
}

// A listing for a client that has gone is stopped and answers nothing.
TEST_F(ConversationHandlersTest, ListingsStopWhenTheClientHasLeft) {
  tree_.Write("p/s.jsonl", User("2024-01-02T00:00:00Z", "\"hello\""));
  for (bool by_project : {false, true}) {
    FakeResponseWriter w;
    http::Request r = Get(by_project ? "project=p" : "");
    r.context = std::make_shared<http::Context>();
    // Cancelled before the call, so the stop check is true the first time it is asked.
    r.context->Cancel();
    if (by_project) {
      handlers_.GetConversationsByProject(w, r);
    } else {
      handlers_.GetConversations(w, r);
    }
    // The status cannot show silence, since it is 200 by default; the count of writes can.
    EXPECT_EQ(w.writes, 0) << by_project;
    EXPECT_EQ(w.body, "") << by_project;
  }
  // The same requests with their client still there are answered.
  EXPECT_NE(List("").find("\"id\":\"s\""), std::string::npos);
}

TEST_F(ConversationHandlersTest, PreviewsAreCutAfterTwoHundredBytes) {
  // Exactly 200 bytes is kept whole without dots; the Z in the next file makes 201, so it is cut
  // and gets "...".
  const std::string exact(200, 'e');
  tree_.Write("p/exact.jsonl", User("2024-01-05T00:00:00Z", "\"" + exact + "\""));
  tree_.Write("p/longer.jsonl", User("2024-01-04T00:00:00Z", "\"" + exact + "Z\""));
  // 199 or 198 bytes and a three-byte character: the cut leaves the character out whole.
  tree_.Write("p/split.jsonl",
              User("2024-01-03T00:00:00Z", "\"" + std::string(199, 's') + "\xE2\x82\xAC\""));
  // The escape counts as the three bytes it decodes to: 198 + 3 is 201, so a cut at 200 would
  // split the character, and 198 bytes remain.
  tree_.Write("p/split2.jsonl",
              User("2024-01-02T00:00:00Z", "\"" + std::string(198, 't') + "\\u20ac!\""));
  // Neither an empty content array nor an assistant message supplies a preview.
  tree_.Write("p/none.jsonl", User("2024-01-01T00:00:00Z", "{\"content\":[]}") +
                                  "{\"type\":\"assistant\",\"message\":\"not user\"}\n");
  const std::string body = List("");
  EXPECT_THAT(body, HasSubstr("\"firstMessage\":\"" + exact + "\",\"id\":\"exact\""));
  EXPECT_THAT(body, HasSubstr("\"firstMessage\":\"" + exact + "...\",\"id\":\"longer\""));
  EXPECT_THAT(body,
              HasSubstr("\"firstMessage\":\"" + std::string(199, 's') + "...\",\"id\":\"split\""));
  EXPECT_THAT(body,
              HasSubstr("\"firstMessage\":\"" + std::string(198, 't') + "...\",\"id\":\"split2\""));
  EXPECT_THAT(body, HasSubstr("\"firstMessage\":\"\",\"id\":\"none\""));
}

TEST_F(ConversationHandlersTest, Paging) {
  // s2 is the most recent, so a full listing reads s2, s1, s0.
  for (int i = 0; i < 3; ++i) {
    tree_.Write("p/s" + std::to_string(i) + ".jsonl",
                User("2024-01-0" + std::to_string(i + 1) + "T00:00:00Z", "\"x\""));
  }
  // Reduces a body to its ids, or to "[]" for an empty page.
  auto ids = [&](const std::string& query) {
    std::string body = List(query);
    std::string out;
    for (size_t at = body.find("\"id\":\""); at != std::string::npos;
         at = body.find("\"id\":\"", at + 1)) {
      // The search text "id":" with its quotes is 6 characters long, and each id here has 2.
      out += body.substr(at + 6, 2) + " ";
    }
    return body.find("[]") != std::string::npos ? "[]" : out;
  };
  EXPECT_EQ(ids(""), "s2 s1 s0 ");
  EXPECT_EQ(ids("limit=2"), "s2 s1 ");
  // Page 2 starts at index 2 and holds the one summary left.
  EXPECT_EQ(ids("limit=2&page=2"), "s0 ");
  EXPECT_EQ(ids("limit=2&page=3"), "[]");
  EXPECT_EQ(ids("limit=3&page=2"), "[]");  // starts exactly at the end
  EXPECT_EQ(ids("limit=1&page=0"), "s2 ");
  // A negative limit does not restrict the listing.
  EXPECT_EQ(ids("limit=-1&page=1"), "s2 s1 s0 ");
  // The unreadable limit falls back to the default, which holds all three, so page 2 is empty.
  // %2B2 decodes to "+2" and is read as 2.
  EXPECT_EQ(ids("limit=x1&page=%2B2"), "[]");  // "+" itself would be a blank
  // Here the value decodes to a blank and a 2, which is not accepted as a number, so the first
  // page is returned.
  EXPECT_EQ(ids("limit=1&page=+2"), "s2 ");
  // A number too large for int64 still means a far page; it does not fall back to the first.
  EXPECT_EQ(ids("limit=2&page=99999999999999999999"), "[]");  // beyond int64
  // The start is already the largest int64, so adding the limit to find the end would overflow if
  // done plainly.
  EXPECT_EQ(ids("limit=9223372036854775807&page=2"), "[]");
}

TEST(SortByLastActivityTest, ComparesWholeSeconds) {
  auto at = [](const std::string& id, int64_t seconds, int32_t nanos) {
    conversations::ConversationSummary s;
    s.SessionID = id;
    s.EndTime.seconds = seconds;
    s.EndTime.nanos = nanos;
    return s;
  };
  // "early" ends later within the same second, yet the second is all that counts.
  std::vector<conversations::ConversationSummary> list = {
      at("zero", -62135596800, 0), at("early", 100, 100), at("late", 100, 900),
      at("newest", 101, 0)};
  // "early" (100 ns) and "late" (900 ns) tie at second 100 and keep their input order; comparing
  // nanoseconds would put "late" first. The seconds of "zero" are those of 0001-01-01T00:00:00Z,
  // so a log without times goes last.
  SortByLastActivity(&list);
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.SessionID);
  EXPECT_THAT(ids, ::testing::ElementsAre("newest", "early", "late", "zero"));
}

TEST_F(ConversationHandlersTest, ByIDAnswers) {
  tree_.Write("p/s.jsonl", User("2024-01-01T00:00:00Z", "\"hi\""));
  tree_.Write("p/empty.jsonl", "");
  // The cases with ".." ask for session x, so a file of that name exists outside the log tree and
  // must not be returned.
  tree_.WriteOutside(".claude/x.jsonl", User("", "\"secret\""));
  struct Case {
    std::string query;
    std::string id;
    int status;
    std::string message;
  };
  // Queries are decoded before use: %2Fp becomes "/p", and p%00 becomes "p" followed by a zero
  // byte.
  const Case failures[] = {
      {"project=p", "", 400, "Session ID is required"},
      {"", "s", 400, "Project path is required"},
      {"project=", "s", 400, "Project path is required"},
      {"project=p", "missing", 404, "Conversation not found"},
      {"project=..", "x", 404, "Conversation not found"},
      {"project=p", "../../x", 404, "Conversation not found"},
      {"project=%2Fp", "s", 404, "Conversation not found"},
      {"project=p%00", "s", 404, "Conversation not found"},
  };
  for (const Case& c : failures) {
    LogCapture log;
    FakeResponseWriter w;
    http::Request r = Get(c.query, c.id);
    handlers_.GetConversationByID(w, r);
    ExpectPlainError(w, c.status, c.message);
    // A 400 is decided before the service is asked and logs nothing. Each 404 logs the same kind
    // of stat failure, whether the file is missing or the path is refused.
    if (c.status == 404) {
      EXPECT_THAT(log.text(), HasSubstr("❌ Error getting conversation: failed to parse "
                                        "conversation: failed to stat file: stat "));
    } else {
      EXPECT_EQ(log.text(), "");
    }
  }

  // An empty file is still a conversation when asked for by id. The expected body comes from a
  // second read through the same encoder, so this checks the relaying, not the encoding.
  for (const char* id : {"s", "empty"}) {
    FakeResponseWriter w;
    http::Request r = Get("project=p", id);
    handlers_.GetConversationByID(w, r);
    ExpectJSON(w, 200, *conversations::EncodeConversation(*service_->GetConversation("p", id)));
  }
}

TEST_F(ConversationHandlersTest, ByProjectAnswers) {
  tree_.Write("p/s.jsonl", User("2024-01-01T00:00:00Z", "\"hi\""));
  // The directory can be listed but its only conversation has no messages, so the answer is null
  // with status 200.
  tree_.Write("hollow/empty.jsonl", "");
  {
    FakeResponseWriter w;
    http::Request r = Get("");
    handlers_.GetConversationsByProject(w, r);
    ExpectPlainError(w, 400, "Project path is required");
  }
  {
    FakeResponseWriter w;
    http::Request r = Get("project=hollow");
    handlers_.GetConversationsByProject(w, r);
    ExpectJSON(w, 200, "null");
  }
  {
    FakeResponseWriter w;
    http::Request r = Get("project=p");
    handlers_.GetConversationsByProject(w, r);
    ExpectJSON(w, 200,
               *conversations::EncodeConversationList(*service_->GetConversationsByProject("p")));
    // Makes sure the comparison above did not merely match null with null.
    EXPECT_EQ(w.body.front(), '[');
  }
  // An unreadable project is a 500 here, whereas an unreadable single conversation is a 404.
  for (const char* project : {"missing", "..", "p/../.."}) {
    LogCapture log;
    FakeResponseWriter w;
    http::Request r = Get(std::string("project=") + project);
    handlers_.GetConversationsByProject(w, r);
    ExpectJSON(w, 500, "{\"error\":\"Failed to get project conversations\"}");
    EXPECT_THAT(log.text(), HasSubstr("❌ Error getting project conversations: failed to read "
                                      "project directory: open "));
  }
}

// GetConversationSummaries, which the listing handler calls, is not overridden, so the base class
// has to carry "boom" through to it.
class FailingService : public conversations::ConversationService {
 public:
  base::Result<conversations::Conversation> GetConversation(const std::string&,
                                                            const std::string&) override {
    return base::Fail("boom");
  }
  base::Result<std::map<std::string, std::vector<conversations::Conversation>>> GetConversations()
      override {
    return base::Fail("boom");
  }
  base::Result<std::vector<conversations::Conversation>> GetConversationsByProject(
      const std::string&) override {
    return base::Fail("boom");
  }
};

TEST(ConversationHandlersFailureTest, ListingFailureIsAJSONError) {
  FailingService failing;
  ConversationHandlers handlers(failing);
  LogCapture log;
  FakeResponseWriter w;
  http::Request r = Get("");
  handlers.GetConversations(w, r);
  ExpectJSON(w, 500, "{\"error\":\"Failed to get conversations\"}");
  // The cause appears in the log, while the body holds only the fixed text.
  EXPECT_THAT(log.text(), HasSubstr("❌ Error getting conversations: boom"));
}

TEST_F(ConversationHandlersTest, LargeConversationsGoOutInSlices) {
  std::string content;
  for (int i = 0; i < 40; ++i) {
    // 40 messages of 102400 bytes make about 4 MB. The letter changes from one message to the
    // next, so a lost or swapped slice would alter the body.
    content += User("2024-01-01T00:00:00Z", "\"" + std::string(100 * 1024, 'a' + i % 26) + "\"");
  }
  tree_.Write("p/big.jsonl", content);
  FakeResponseWriter w;
  http::Request r = Get("project=p", "big");
  handlers_.GetConversationByID(w, r);
  ExpectJSON(w, 200, *conversations::EncodeConversation(*service_->GetConversation("p", "big")));
  // With a threshold of 1 MiB, this shows the reply was not collected and sent in one piece.
  EXPECT_GT(w.writes, 2);

  FakeResponseWriter list;
  http::Request by_project = Get("project=p");
  handlers_.GetConversationsByProject(list, by_project);
  ExpectJSON(list, 200,
             *conversations::EncodeConversationList(*service_->GetConversationsByProject("p")));
}

// Answers one conversation whose message is not JSON, as no real log can yield.
class BrokenService : public FailingService {
 public:
  base::Result<conversations::Conversation> GetConversation(const std::string&,
                                                            const std::string&) override {
    conversations::Conversation c;
    c.SessionID = "s";
    c.MessageCount = 1;
    // The service call succeeds and the fault surfaces only in the encoder.
    c.Messages.emplace_back().Message = "{not json";
    return c;
  }
};

TEST(ConversationHandlersFailureTest, UnencodableConversationIsAnInternalError) {
  BrokenService broken;
  ConversationHandlers handlers(broken);
  LogCapture log;
  FakeResponseWriter w;
  http::Request r = Get("project=p", "s");
  handlers.GetConversationByID(w, r);
  // Nothing had been sent when encoding failed, so the status could still become 500.
  ExpectPlainError(w, 500, "Internal server error");
  EXPECT_THAT(log.text(), HasSubstr("❌ Error encoding JSON response: "));
}

}  // namespace
}  // namespace tapwise::handler
