/*
 * Runs the Logging middleware around small operations, with a recorder as the response and the
 * standard logger's sink pointed at a CapturedLog. Most checks peel a captured line in steps:
 * HasStandardFrame accepts the timestamp and line feed, Message cuts them off, and HeadOfLogLine
 * checks and removes the duration, whose value varies from run to run. What remains is fixed text
 * that can be compared exactly. The logger is shared state, so a CapturedLog has to be destroyed
 * before the next one is made. The status colours and duration texts are also tested directly,
 * without a request.
 */
#include "middleware/logging.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/logger.h"
#include "support/response_recorder.h"

namespace tapwise::middleware {
namespace {

// Collects the standard logger's lines while alive, with colour as a terminal gets it unless
// told otherwise; restores the logger's own output and colour choice after.
class CapturedLog {
 public:
  // The old colour choice is read in the initializer list, before the body overwrites it.
  explicit CapturedLog(bool colour = true) : colour_was_(base::Logger::Standard().colour()) {
    base::Logger::Standard().SetColour(colour);
    // The sink holds a pointer to this object, so the object must stay in place while it is
    // installed; the mutex member already rules out copying and moving. Each line is copied into a
    // string, so nothing depends on the view after the call.
    base::Logger::Standard().SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Detaches the sink while mu_ and lines_ still exist; members are destroyed only after this body
  // has run.
  ~CapturedLog() {
    base::Logger::Standard().SetSink(nullptr);
    base::Logger::Standard().SetColour(colour_was_);
  }

  // Returns a copy made under the lock, so a caller can index it while the sink may still append.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  const bool colour_was_;
  // Mutable so that the const lines() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// "2026/12/20 05:11:34 " in front of the message, a line feed after it.
bool HasStandardFrame(const std::string& line) {
  // 20 characters of timestamp and one line feed make 21, so an empty message still passes. The
  // size test comes first because back() and the indexing below need it.
  if (line.size() < 21 || line.back() != '\n') return false;
  for (size_t i = 0; i < 20; ++i) {
    char c = line[i];
    // Only the shape is checked, not the ranges: a month of 99 would pass.
    bool ok = (i == 4 || i == 7)     ? c == '/'
              : (i == 10 || i == 19) ? c == ' '
              : (i == 13 || i == 16) ? c == ':'
                                     : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Expects a line that HasStandardFrame accepted. A 25-character line gives the 4 characters from
// position 20; substr throws when the line is shorter than 20.
std::string Message(const std::string& line) { return line.substr(20, line.size() - 21); }

bool AllDigits(std::string_view s) {
  // An empty text is refused, so a bare "ms" or ".23s" does not count as a duration.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "153µs", "12ms" or "1.23s".
bool IsDurationText(std::string_view s) {
  // The micro sign takes two bytes in UTF-8, so the suffix length is measured rather than written
  // as 2. Both longer units also end in "s" and must be tried before the plain seconds form.
  if (s.ends_with("µs")) return AllDigits(s.substr(0, s.size() - std::string_view("µs").size()));
  if (s.ends_with("ms")) return AllDigits(s.substr(0, s.size() - 2));
  if (!s.ends_with("s")) return false;
  s.remove_suffix(1);
  size_t dot = s.find('.');
  // For "1.23" the dot is at 1 and 4 - 1 - 1 = 2 decimals remain. The npos test must come first,
  // since the later terms use dot as a position.
  return dot != std::string_view::npos && AllDigits(s.substr(0, dot)) && s.size() - dot - 1 == 2 &&
         AllDigits(s.substr(dot + 1));
}

// Splits "<head> (<duration>)" and checks the duration part.
std::string HeadOfLogLine(const std::string& message) {
  // Searches from the end, so a " (" inside the path or model stays in the head. Failures come
  // back as marked text, which makes the comparison in the test fail and show the reason.
  size_t open = message.rfind(" (");
  if (open == std::string::npos || message.back() != ')') return "<no duration: " + message + ">";
  // In "GET / (12ms)" open is 5 and the size 12, so 12 - 5 - 3 = 4 characters are taken from
  // position 7: "12ms".
  std::string duration = message.substr(open + 2, message.size() - open - 3);
  if (!IsDurationText(duration)) return "<bad duration " + duration + ">";
  return message.substr(0, open);
}

// An operation that sets `status` (0: none) and writes `body`.
http::Handler Answer(int status, std::string body) {
  // Captures copies, so the handler does not depend on the arguments of Answer.
  return [status, body](http::ResponseWriter& w, http::Request&) {
    if (status != 0) w.WriteHeader(status);
    (void)w.Write(body);
  };
}

struct LineCase {
  std::string name;
  std::string method;
  std::string target;
  std::string body;
  int status;  // set by the operation; 0 when it only writes
  // The expected message without its duration, escape sequences included.
  std::string head;
};

class LogLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LogLineTest, PrintsOneColouredLine) {
  const LineCase& c = GetParam();
  CapturedLog log;
  http::ResponseRecorder w;
  auto r = http::NewRequest(c.method, c.target, c.body);
  Logging(Answer(c.status, "answer"))(w, r);

  EXPECT_EQ(w.body(), "answer");
  auto lines = log.lines();
  // Asserted rather than expected, because lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(HasStandardFrame(lines[0])) << lines[0];
  EXPECT_EQ(HeadOfLogLine(Message(lines[0])), c.head);
}

const char kValidM1[] =
    R"({"model":"m1","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})";

// The 529 case has two spaces after the status: the reason phrase is empty, but the separators on
// both sides of it are still written. An unreadable or empty body drops the model part altogether,
// while a readable body with an empty model keeps its colour codes around nothing. The last
// argument names each test after its case, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Lines, LogLineTest,
    ::testing::Values(
        LineCase{"Health", "GET", "/health", "", 200, "GET /health \x1b[32m200\x1b[0m OK"},
        LineCase{"QueryIsNotPartOfPath", "GET", "/api/requests?page=2", "", 200,
                 "GET /api/requests \x1b[32m200\x1b[0m OK"},
        LineCase{"MessagesWithModel", "POST", "/v1/messages", kValidM1, 200,
                 "POST /v1/messages \x1b[32m200\x1b[0m OK \x1b[2mm1\x1b[0m"},
        LineCase{"MessagesEmptyModelStillShown", "POST", "/v1/messages", R"({"model":""})", 200,
                 "POST /v1/messages \x1b[32m200\x1b[0m OK \x1b[2m\x1b[0m"},
        LineCase{"MessagesInvalidJSON", "POST", "/v1/messages", "{not json", 400,
                 "POST /v1/messages \x1b[33m400\x1b[0m Bad Request"},
        LineCase{"MessagesEmptyBody", "POST", "/v1/messages", "", 400,
                 "POST /v1/messages \x1b[33m400\x1b[0m Bad Request"},
        LineCase{"ModelOnlyForMessagesPath", "POST", "/v1/chat/completions", kValidM1, 400,
                 "POST /v1/chat/completions \x1b[33m400\x1b[0m Bad Request"},
        LineCase{"OnlyWritesIsLoggedAs200", "GET", "/v1/models", "", 0,
                 "GET /v1/models \x1b[32m200\x1b[0m OK"},
        LineCase{"StatusWithoutReasonPhrase", "POST", "/v1/messages", kValidM1, 529,
                 "POST /v1/messages \x1b[31m529\x1b[0m  \x1b[2mm1\x1b[0m"},
        LineCase{"Redirect", "GET", "/ui", "", 301, "GET /ui \x1b[34m301\x1b[0m Moved Permanently"},
        LineCase{"NotFound", "GET", "/api/conversations/x", "", 404,
                 "GET /api/conversations/x \x1b[33m404\x1b[0m Not Found"},
        LineCase{"ServerError", "DELETE", "/api/requests", "", 500,
                 "DELETE /api/requests \x1b[31m500\x1b[0m Internal Server Error"}),
    [](const auto& info) { return info.param.name; });

TEST(LogLineTest, PlainWithoutColour) {
  struct Case {
    int status;
    std::string body;
    std::string head;
  } cases[] = {
      {200, kValidM1, "POST /v1/messages 200 OK m1"},
      {529, kValidM1, "POST /v1/messages 529  m1"},
      {400, "{", "POST /v1/messages 400 Bad Request"},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so the line count starts at zero and the colour choice is restored
    // between cases.
    CapturedLog log(/*colour=*/false);
    http::ResponseRecorder w;
    auto r = http::NewRequest("POST", "/v1/messages", c.body);
    Logging(Answer(c.status, "answer"))(w, r);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find('\x1b'), std::string::npos) << lines[0];
    EXPECT_EQ(HeadOfLogLine(Message(lines[0])), c.head);
  }
}

// Values sit on both sides of each boundary. Codes below 200 get the reset sequence, and nothing
// caps the red range, so 999 is red too.
TEST(StatusColorTest, ByStatusClass) {
  struct Case {
    int status;
    std::string_view colour;
  } cases[] = {{100, "\x1b[0m"},  {199, "\x1b[0m"},  {200, "\x1b[32m"}, {299, "\x1b[32m"},
               {300, "\x1b[34m"}, {399, "\x1b[34m"}, {400, "\x1b[33m"}, {499, "\x1b[33m"},
               {500, "\x1b[31m"}, {529, "\x1b[31m"}, {999, "\x1b[31m"}};
  for (const auto& c : cases) EXPECT_EQ(getStatusColor(c.status), c.colour) << c.status;
}

// Units change at exactly 1'000'000 and 1'000'000'000 nanoseconds. Integer division truncates
// below a second, so 999'999'999 stays "999ms" and does not turn into "1000ms"; seconds are
// rounded by the two-decimal format.
TEST(FormatDurationTest, Table) {
  struct Case {
    int64_t nanos;
    std::string text;
  } cases[] = {
      {0, "0µs"},
      {999'999, "999µs"},  // 999.999µs: truncated
      {999'000, "999µs"},
      {1'000'000, "1ms"},
      {1'500'000, "1ms"},  // truncated, not rounded
      {999'900'000, "999ms"},
      {999'999'999, "999ms"},
      {1'000'000'000, "1.00s"},
      {1'234'900'000, "1.23s"},
      {1'236'000'000, "1.24s"},  // rounded, not truncated
      {75'000'000'000, "75.00s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.nanos), c.text) << c.nanos;
}

// The middleware reads nothing: the operation gets the very buffer the connection read.
TEST(LoggingTest, OperationSharesTheBufferTheConnectionRead) {
  CapturedLog log;
  auto r = http::NewRequest("POST", "/v1/messages");
  r.body = std::make_shared<const std::string>(kValidM1);
  const std::string* read = r.body.get();
  // Starts as null, so an operation that is never called fails the comparison.
  const std::string* seen = nullptr;
  auto op = [&](http::ResponseWriter& w, http::Request& req) {
    seen = req.body.get();
    (void)w.Write("ok");
  };
  http::ResponseRecorder w;
  Logging(op)(w, r);
  // Compares addresses, not contents: an equal copy of the body would fail.
  EXPECT_EQ(seen, read);
  ASSERT_EQ(log.lines().size(), 1u);
  // The operation leaves log_model unset, so the middleware gets "m1" by parsing the body itself.
  EXPECT_EQ(HeadOfLogLine(Message(log.lines()[0])),
            "POST /v1/messages \x1b[32m200\x1b[0m OK \x1b[2mm1\x1b[0m");
}

TEST(LoggingTest, RequestWithoutBodyIsServedAndLogged) {
  CapturedLog log;
  auto r = http::NewRequest("GET", "/health");
  // A null pointer, unlike an empty string, must not be dereferenced; the middleware substitutes
  // an empty view.
  r.body.reset();
  bool called = false;
  http::ResponseRecorder w;
  Logging([&](http::ResponseWriter&, http::Request&) { called = true; })(w, r);
  EXPECT_TRUE(called);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(LoggingTest, HeadersStatusAndFlushesPassThrough) {
  CapturedLog log;
  auto op = [](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(201);
    (void)w.Write("event: a\n\n");
    // A flush after each write lets flushed_parts() show that the two events were neither merged
    // nor reordered.
    w.Flush();
    (void)w.Write("event: b\n\n");
    w.Flush();
  };
  http::ResponseRecorder w;
  auto r = http::NewRequest("POST", "/v1/messages", "");
  Logging(op)(w, r);

  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.flushed_parts(), (std::vector<std::string>{"event: a\n\n", "event: b\n\n"}));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(HeadOfLogLine(Message(lines[0])), "POST /v1/messages \x1b[32m201\x1b[0m Created");
}

TEST(LoggingTest, LoggedModelIsTheRequestedOneEvenWhenTheOperationRewritesTheBody) {
  CapturedLog log;
  auto op = [](http::ResponseWriter& w, http::Request& r) {
    // Replaces only the request's pointer. The middleware took its own shared_ptr before the call,
    // which keeps the first buffer alive; reading r.body afterwards would log "gpt-4o".
    r.body = std::make_shared<const std::string>(R"({"model":"gpt-4o"})");
    (void)w.Write("{}");
  };
  http::ResponseRecorder w;
  auto r = http::NewRequest("POST", "/v1/messages", kValidM1);
  Logging(op)(w, r);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(HeadOfLogLine(Message(lines[0])),
            "POST /v1/messages \x1b[32m200\x1b[0m OK \x1b[2mm1\x1b[0m");
}

}  // namespace
}  // namespace tapwise::middleware
