// The PostgreSQL store at team scale: a history of 1,000,000 records from ten users, loaded
// with COPY into a real server started for the run, then the history page (first, middle
// and last page of the summaries), the filtered pages, a record by id, full-text searches
// and the stats, each timed over many calls with p50 and p95. The request facts the
// searches and stats read are loaded with COPY beside the records.
//
//   team_history_bench [--rows 1000000] [--iters 40] [--keep SECONDS]
//
// --keep leaves the loaded server running that long after the timings and prints its
// database URL, for looking at plans with psql.
//
// The server runs with its durability settings on, as a team's server would.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "store/open_storage.h"
#include "store/session_queries.h"
#include "support/postgres_server.h"

namespace {

using namespace tapwise;
using Clock = std::chrono::steady_clock;

struct Options {
  int rows = 1000000;
  int iters = 40;
  int keep_seconds = 0;
};

Options Parse(int argc, char** argv) {
  Options o;
  // The string a still holds the flag after ++i has moved on to its value, so at most one of the
  // three ifs matches. A flag given last has no value and is ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rows") o.rows = std::atoi(argv[++i]);
    if (a == "--iters") o.iters = std::atoi(argv[++i]);
    if (a == "--keep") o.keep_seconds = std::atoi(argv[++i]);
  }
  return o;
}

// Prompt indexes this array with % 14, so the two must change together. "nowhere" must stay out of
// it, or the search meant to find nothing would get hits.
const char* kWords[] = {"the",    "proxy", "records", "every",    "request", "and",    "relays",
                        "answer", "tests", "line",    "refactor", "file",    "parser", "cache"};

// COPY's text format: backslash, tab and line feed escaped.
void AppendField(std::string& out, const std::string& value) {
  // Left unescaped, a tab would end the field, a line feed would end the row, and a backslash
  // would start an escape.
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

std::string Timestamp(int i) {
  // One record per second from 2025-01-01 on.
  time_t t = 1735689600 + i;
  char buf[32];
  // With the default million rows the last record, i = 999999, falls on 2025-01-12T13:46:39Z, so
  // the history spans a little over eleven days.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

// One line of fields in COPY's text format.
std::string Line(std::initializer_list<std::string> fields) {
  // The separator depends on line being non-empty, so the first field must not be empty;
  // WriteFacts puts the id there.
  std::string line;
  for (const std::string& f : fields) {
    if (!line.empty()) line += '\t';
    AppendField(line, f);
  }
  return line + '\n';
}

// The words of record i's prompt: thirty common ones, and "topic<n>" shared by one record
// in a hundred.
std::string Prompt(int i) {
  // Even records start at word 0 ("the every relays") and odd ones at word 7 ("answer refactor
  // cache"). Because 3 and 14 share no factor, thirty steps of 3 reach all fourteen words, so each
  // prompt contains "parser" and adding it to a search for "topic42" doesn't narrow the result.
  std::string text;
  for (int w = 0; w < 30; ++w) text += std::string(w ? " " : "") + kWords[(i * 7 + w * 3) % 14];
  return text + " topic" + std::to_string(i % 100);
}

// The facts of record i, as the store would have written them (seq is the row's place in
// the COPY, as the identity column numbers them in a new database).
bool WriteFacts(const std::string& path, int rows) {
  std::ofstream out(path, std::ios::binary);
  // Model, user, time, token counts and total time use the same formulas as WriteRows, so change
  // them in both places. The fields must follow the column list of the second COPY in main. Forty
  // consecutive records form a session, which gives 25,000 sessions for a million rows, each
  // shared by all ten users.
  for (int i = 0; i < rows; ++i) {
    const char* model = i % 10 < 7 ? "claude-sonnet-4-20250514"
                                   : (i % 10 < 9 ? "claude-3-5-haiku-20241022" : "gpt-4o");
    const int status = i % 50 == 0 ? 429 : 200;
    out << Line({"req_" + std::to_string(i), std::to_string(i + 1), Timestamp(i),
                 "member" + std::to_string(i % 10) + "@team", model,
                 "session" + std::to_string(i / 40), i % 4 == 0 ? "Explore" : "main",
                 std::to_string(status), std::to_string(50 + i % 700),
                 std::to_string(200 + i % 3000), std::to_string(100 + i % 900),
                 std::to_string(10 + i % 90), std::to_string((100 + i % 900) * 3e-6), Prompt(i)});
  }
  return static_cast<bool>(out);
}

bool WriteRows(const std::string& path, int rows) {
  std::ofstream out(path, std::ios::binary);
  std::string line;
  for (int i = 0; i < rows; ++i) {
    const char* model = i % 10 < 7 ? "claude-sonnet-4-20250514"
                                   : (i % 10 < 9 ? "claude-3-5-haiku-20241022" : "gpt-4o");
    const std::string text = Prompt(i);
    // The prompt is pasted into the JSON as it is, which works because its words hold no quotes or
    // backslashes. The trailing number makes each body different.
    const std::string body = R"({"model":")" + std::string(model) +
                             R"(","max_tokens":1024,"stream":true,"messages":[{"role":"user",)"
                             R"("content":")" +
                             text + " #" + std::to_string(i) + R"("}]})";
    const std::string response =
        R"({"statusCode":200,"headers":{},"body":{"usage":{"input_tokens":)" +
        std::to_string(100 + i % 900) + R"(,"output_tokens":)" + std::to_string(10 + i % 90) +
        R"(}},"responseTime":)" + std::to_string(200 + i % 3000) +
        R"(,"isStreaming":true,"completedAt":")" + Timestamp(i) + R"("})";
    // COPY matches fields to columns by position alone, so this order must stay that of the column
    // list main passes for the requests table.
    const std::string fields[] = {
        "req_" + std::to_string(i),
        Timestamp(i),
        "POST",
        "/v1/messages",
        R"({"Anthropic-Version":["2023-06-01"],"X-Api-Key":["[REDACTED]"]})",
        body,
        "claude-cli/2.0",
        "application/json",
        model,
        model,
        model,
        response,
        "member" + std::to_string(i % 10) + "@team",
        "host" + std::to_string(i % 10) + ":3001",
    };
    line.clear();
    for (size_t f = 0; f < std::size(fields); ++f) {
      if (f) line += '\t';
      AppendField(line, fields[f]);
    }
    line += '\n';
    out << line;
  }
  return static_cast<bool>(out);
}

struct Figures {
  double p50_ms, p95_ms;
};

// The warm-up call is neither timed nor checked, while a failure in a timed call ends the program.
// The percentiles are picked from the sorted samples: with 40 iterations p50 is index 20 and p95
// is index 40 * 95 / 100 = 38. iters must be at least 1, since an empty vector has no element to
// pick.
Figures Time(int iters, const std::function<bool()>& call) {
  std::vector<double> ms;
  call();  // warm the caches once
  for (int i = 0; i < iters; ++i) {
    auto start = Clock::now();
    if (!call()) {
      std::fprintf(stderr, "call failed\n");
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  std::string error;
  testing::PostgresOptions server_options;
  server_options.fast_and_unsafe = false;
  // Declared before the store that connects to it, so the store is destroyed first and the server
  // object last.
  auto server = testing::PostgresServer::Start(&error, server_options);
  if (!server) {
    std::fprintf(stderr, "cannot start PostgreSQL: %s\n", error.c_str());
    return 1;
  }
  config::StorageConfig config;
  config.DatabaseURL = server->CreateDatabase();
  config.User = "member0@team";
  auto opened = store::OpenStorage(config);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  store::StorageService& history = *opened->store;
  const std::string db = testing::PostgresServer::DatabaseOf(config.DatabaseURL);

  // The process id keeps runs at the same time from sharing a file. The name is used twice: the
  // records are removed after their COPY, then the facts are written to it.
  const std::string file = "/tmp/tapwise-team-bench-" + std::to_string(::getpid()) + ".tsv";
  auto start = Clock::now();
  if (!WriteRows(file, o.rows)) return 1;
  auto written = Clock::now();
  if (!server->CopyFrom(db,
                        "requests (id, \"timestamp\", method, endpoint, headers, body, user_agent, "
                        "content_type, model, original_model, routed_model, response, user_name, "
                        "instance)",
                        file, &error)) {
    std::fprintf(stderr, "COPY failed: %s\n", error.c_str());
    return 1;
  }
  std::remove(file.c_str());
  if (!WriteFacts(file, o.rows)) return 1;
  if (!server->CopyFrom(db,
                        "request_facts (id, seq, \"timestamp\", user_name, model, session_id, "
                        "agent, status_code, ttfb_ms, total_ms, input_tokens, output_tokens, "
                        "cost_usd, search)",
                        file, &error)) {
    std::fprintf(stderr, "COPY of the facts failed: %s\n", error.c_str());
    return 1;
  }
  std::remove(file.c_str());
  auto copied = Clock::now();
  // Freshly copied tables have no planner statistics and an unset visibility map; without this
  // step the first timings could rest on poor plans or compete with autovacuum.
  server->Query(db, "VACUUM ANALYZE requests");
  server->Query(db, "VACUUM ANALYZE request_facts");
  auto vacuumed = Clock::now();
  auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  std::printf(
      "%d rows: file written in %.1f s, COPY in %.1f s (%.0f rows/s), VACUUM ANALYZE %.1f s\n",
      o.rows, secs(start, written), secs(written, copied), o.rows / secs(written, copied),
      secs(copied, vacuumed));

  // Rounds up to whole pages of 50: 1,000,000 rows give 20,000 pages and 1,000,001 would give
  // 20,001. The 50 must match the page size in the summary cases below.
  const int64_t last_page = (o.rows + 49) / 50;
  store::SessionQueries& queries = *history.Sessions();
  // Counted back from the end of the generated data, not from today's date. For a million rows it
  // is the time of record 913600, which leaves 86,400 records, one per second.
  const std::string last_day = Timestamp(o.rows - 86400);
  // Succeeds when the query itself does, however many rows come back, so a search without hits
  // isn't taken for a failed call.
  auto search = [&](std::string q, std::string user = "") {
    store::RequestFilter filter;
    filter.q = std::move(q);
    filter.user = std::move(user);
    filter.limit = 50;
    return queries.FindRequests(filter).has_value();
  };
  // The user in the one-user search isn't arbitrary: "topic42" belongs to records with i % 100 =
  // 42, and those all have i % 10 = 2, which is member2. With another user that search would find
  // nothing. Users and models are tied in the same way, as both come from i % 10.
  const struct {
    const char* name;
    std::function<bool()> call;
  } cases[] = {
      {"history page 1 (summaries, 50)",
       [&] { return history.ListRequestSummaries("all", 1, 50).has_value(); }},
      {"history page 1 (whole records, 10)",
       [&] { return history.ListRequests("all", 1, 10).has_value(); }},
      {"history middle page (summaries, 50)",
       [&] { return history.ListRequestSummaries("all", last_page / 2, 50).has_value(); }},
      {"history last page (summaries, 50)",
       [&] { return history.ListRequestSummaries("all", last_page, 50).has_value(); }},
      {"user filter page 1 (summaries, 50)",
       [&] {
         return history.ListRequestSummaries(store::HistoryFilter("all", "member3@team"), 1, 50)
             .has_value();
       }},
      {"model filter page 1 (summaries, 50)",
       [&] { return history.ListRequestSummaries("haiku", 1, 50).has_value(); }},
      {"record by id",
       [&] {
         // Both checks are needed: the outer one says that the lookup worked, the inner one that
         // the record exists. A million rows give "req_333333".
         auto r = history.GetRequestByID("req_" + std::to_string(o.rows / 3));
         return r.has_value() && r->has_value();
       }},
      {"search, 1 word in 1% of rows (50)", [&] { return search("topic42"); }},
      {"search, 2 words in 1% of rows (50)", [&] { return search("topic42 parser"); }},
      {"search, no hit", [&] { return search("nowhere"); }},
      {"search of one user, 1% of rows (50)", [&] { return search("topic42", "member2@team"); }},
      {"stats, last 24 h", [&] { return queries.GetStats(last_day, "").has_value(); }},
      {"stats, last 24 h of one user",
       [&] { return queries.GetStats(last_day, "member3@team").has_value(); }},
      {"stats, all rows", [&] { return queries.GetStats("", "").has_value(); }},
      {"stats, all rows of one user",
       [&] { return queries.GetStats("", "member3@team").has_value(); }},
      {"sessions page 1 (20)", [&] { return queries.ListSessions({}).has_value(); }},
      {"sessions of one user page 1 (20)",
       [&] { return queries.ListSessions({.user = "member3@team"}).has_value(); }},
  };
  for (const auto& c : cases) {
    Figures f = Time(o.iters, c.call);
    std::printf("%-40s p50 %8.2f ms   p95 %8.2f ms\n", c.name, f.p50_ms, f.p95_ms);
  }
  if (o.keep_seconds > 0) {
    std::printf("the server stays up for %d s: %s\n", o.keep_seconds, config.DatabaseURL.c_str());
    // Output to a pipe or file is buffered, so without the flush the URL might appear only after
    // the wait is over.
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(o.keep_seconds));
  }
  return 0;
}
