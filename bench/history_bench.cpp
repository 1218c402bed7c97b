// GET /api/requests measured through an in-process HTTP server (src/http) over loopback, on
// request stores filled with realistic records of about 50 KB: the paged listing computed in
// SQLite beside the decode-everything approach (GetAllRequests, then the page cut in memory),
// in the same run and on the same database, at two history sizes to show the growth. Then
// the session, search and stats endpoints on the larger store (targets at 20,000 requests:
// a sessions page below 20 ms, a search below 50 ms, stats below 50 ms, each at p50).
//
//   history_bench [--rows 20000] [--small 2000] [--iters 40] [--old-iters 3] [--dir DIR]
//
// The databases are built in a temporary directory (removed at the end) unless --dir names
// one to keep and reuse. Other arguments (those of Google Benchmark) are ignored.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "conversations/conversation_service.h"
#include "handler/history_handlers.h"
#include "handler/responses.h"
#include "handler/session_handlers.h"
#include "http/server.h"
#include "json/writer.h"
#include "model/request_log.h"
#include "store/sqlite/sqlite_storage_service.h"
#include "support/http_test_client.h"

namespace {

using namespace tapwise;

// An empty dir tells main to build in a temporary directory and delete it afterwards. iters and
// old_iters must be at least 1, because Measure picks its percentiles from a non-empty list.
struct Options {
  int rows = 20000;
  int small = 2000;
  int iters = 40;
  int old_iters = 3;
  std::string dir;
};

// ---------- realistic records ----------

std::string Words(int n, int seed) {
  // The list holds 17 words. Among them are a quote, a newline, angle brackets and two-byte UTF-8
  // letters, so JSON escaping and decoding have real work to do.
  static const char* kWords[] = {"the",    "proxy",  "records",  "every", "request",     "and",
                                 "relays", "answer", "<code>",   "tests", "\"q\"",       "line\n",
                                 "über",   "naïve",  "refactor", "file",  "src/main.cpp"};
  constexpr int kCount = sizeof kWords / sizeof *kWords;
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    // The text is deterministic: word i is entry (i * 7 + seed * 13) % 17. Seed 0 picks entries 0,
    // 7, 14, 4, 11 and so on. As 7 and 17 share no factor, any 17 words in a row use the whole
    // list once, and seeds that differ by 17 give the same text. The seed must not be negative, or
    // the index could be too.
    s += kWords[(i * 7 + seed * 13) % kCount];
  }
  return s;
}

// The mix repeats every ten requests: 0 to 6 are sonnet, 7 and 8 haiku, 9 gpt-4o. With 20,000 rows
// that makes 14,000, 4,000 and 2,000 records, which decides how deep the filtered scenarios can
// page.
const char* ModelOf(int i) {
  if (i % 10 < 7) return "claude-sonnet-4-20250514";
  if (i % 10 < 9) return "claude-3-5-haiku-20241022";
  return "gpt-4o";
}

// Fifty requests a session, one in ten from the client's side requests.
std::string SessionOf(int i) { return "sess-" + std::to_string(i / 50); }

// A coding-assistant request: a system prompt with a cache marker, a tool list with schemas
// and a conversation of text, tool use and tool results; about 50 KB.
std::string Body(int i) {
  json::Writer w;
  w.BeginObject();
  w.Key("model");
  w.String(ModelOf(i));
  w.Key("max_tokens");
  w.Int(32000);
  w.Key("stream");
  // Response tests i % 3 in the same way, so a request that asks for a stream gets a streamed
  // response. Change both together.
  w.Bool(i % 3 != 0);
  w.Key("system");
  w.BeginArray();
  w.BeginObject();
  w.Key("type");
  w.String("text");
  w.Key("text");
  // This is the largest single text. The body holds 1,400 words here, 12 * 150 in the tools and
  // 3,080 in the messages, 6,280 in all. At under 7 bytes a word that is some 42 KB before
  // escaping and JSON structure.
  w.String(Words(1400, i));
  w.Key("cache_control");
  w.BeginObject();
  w.Key("type");
  w.String("ephemeral");
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.Key("tools");
  w.BeginArray();
  for (int t = 0; t < 12; ++t) {
    w.BeginObject();
    w.Key("name");
    w.String("Tool" + std::to_string(t));
    w.Key("description");
    w.String(Words(150, t));
    w.Key("input_schema");
    w.Raw(R"({"type":"object","properties":{"path":{"type":"string","description":"file"},)"
          R"("limit":{"type":"integer"}},"required":["path"]})");
    w.EndObject();
  }
  w.EndArray();
  w.Key("messages");
  w.BeginArray();
  for (int m = 0; m < 16; ++m) {
    w.BeginObject();
    w.Key("role");
    w.String(m % 2 == 0 ? "user" : "assistant");
    w.Key("content");
    w.BeginArray();
    w.BeginObject();
    // Even turns are the user's. Of those, 2, 6, 10 and 14 become tool results, while 0, 4, 8 and
    // 12 stay plain text. Odd turns are the assistant's.
    if (m % 2 == 0 && m > 0 && m % 4 == 2) {
      w.Key("type");
      w.String("tool_result");
      w.Key("tool_use_id");
      w.String("toolu_" + std::to_string(m));
      w.Key("content");
      w.String(Words(250, m + i));
    } else {
      w.Key("type");
      w.String("text");
      w.Key("text");
      w.String(Words(m % 2 == 0 ? 120 : 200, m + i));
    }
    w.EndObject();
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

// Status, timing and token counts derive from i with different moduli, so the aggregates see
// varied values while each fill produces the same data. Request 1, for example, reports 12001
// input, 40001 cache read, 1 cache creation and 51 output tokens.
model::ResponseLog Response(int i) {
  model::ResponseLog r;
  r.StatusCode = 200;
  r.Headers = {{"Content-Type", {i % 3 != 0 ? "text/event-stream" : "application/json"}}};
  r.IsStreaming = i % 3 != 0;
  r.ResponseTime = 800 + i % 5000;
  r.CompletedAt = "2025-01-01T00:00:00Z";
  std::string text = Words(60, i);
  // The text goes through json::Quote because Words yields quotes and newlines, which would break
  // the body if inserted raw.
  r.Body = R"({"content":[{"text":)" + json::Quote(text) + R"(,"type":"text"}],"id":"msg_)" +
           std::to_string(i) + R"(","model":")" + ModelOf(i) +
           R"(","role":"assistant","stop_reason":"end_turn","type":"message",)" +
           R"("usage":{"input_tokens":)" + std::to_string(12000 + i % 900) +
           R"(,"cache_read_input_tokens":)" + std::to_string(40000 + i % 3000) +
           R"(,"cache_creation_input_tokens":)" + std::to_string(i % 2000) +
           R"(,"output_tokens":)" + std::to_string(50 + i % 400) + "}}";
  if (r.IsStreaming) {
    for (int c = 0; c < 30; ++c) {
      r.StreamingChunks.push_back(R"(data: {"type":"content_block_delta","index":0,"delta":)"
                                  R"({"type":"text_delta","text":")" +
                                  Words(2, c) + R"("}})");
    }
  }
  return r;
}

// Timestamps rise with i, so a higher number is a newer request. Request 50, the first of the
// second session, falls 350 s after the start, at 00:05:50.
std::string Stamp(int i) {
  base::Time t;
  t.seconds = 1735689600 + i * 7;  // 2025-01-01 onwards, one request every 7 s
  return base::FormatRFC3339(t);
}

// Writes each record in two steps, the request first and then the same record with its response
// attached. It stops at the first failure and returns false, on which the caller ends the program.
bool Fill(store::StorageService& store, int rows) {
  for (int i = 0; i < rows; ++i) {
    model::RequestLog r;
    // Adding 1,000,000 keeps the number at seven digits, so ids sort as text in the same order as
    // they were made.
    r.RequestID = "req" + std::to_string(1000000 + i);
    r.Timestamp = Stamp(i);
    r.Method = "POST";
    r.Endpoint = "/v1/messages";
    r.Headers = {{"Anthropic-Version", {"2023-06-01"}},
                 {"X-Api-Key", {"[REDACTED]"}},
                 {"User-Agent", {"claude-cli/1.0.0"}},
                 {"X-Claude-Code-Session-Id", {SessionOf(i)}}};
    r.Body = Body(i);
    r.Model = r.OriginalModel = r.RoutedModel = ModelOf(i);
    r.UserAgent = "claude-cli/1.0.0";
    r.ContentType = "application/json";
    if (!store.SaveRequest(r)) return false;
    r.Response = Response(i);
    if (!store.UpdateRequestWithResponse(r)) return false;
  }
  return true;
}

// ---------- the decode-everything approach ----------

void DecodeEverything(store::StorageService& store, http::ResponseWriter& w, http::Request& r) {
  // Serves the comparison route. The whole matching history is loaded before the page is known, so
  // the cost follows the size of the store and not the size of the page. Only the model, page and
  // limit parameters are read here.
  std::string filter = r.Query("model");
  if (filter.empty()) filter = "all";
  auto all = store.GetAllRequests(filter);
  if (!all) return handler::WritePlainError(w, "Failed to get requests", 500);
  handler::PageWindow win = handler::ComputePage(handler::ParsePagingParam(r.Query("page")),
                                                 handler::ParsePagingParam(r.Query("limit")),
                                                 static_cast<int64_t>(all->size()));
  json::Writer out;
  out.BeginObject();
  out.Key("requests");
  out.BeginArray();
  // The indexing is unchecked and relies on ComputePage keeping the window within the total it was
  // given.
  for (int64_t i = win.start; i < win.end; ++i) model::Write(out, (*all)[i]);
  out.EndArray();
  out.Key("total");
  out.Int(static_cast<int64_t>(all->size()));
  out.EndObject();
  handler::WriteJSONResponse(w, out.str());
}

// ---------- measuring ----------

struct Figures {
  // Times are in milliseconds; bytes is the body size of the last reply.
  double p50 = 0, p90 = 0;
  size_t bytes = 0;
};

// p50 and p90 of `iters` round trips on one kept-alive connection, after `warmup` more.
Figures Measure(uint16_t port, const std::string& target, int iters, int warmup) {
  auto client = testing::HttpTestClient::Connect(port);
  if (!client) {
    std::fprintf(stderr, "connect: %s\n", client.error().message().c_str());
    std::exit(1);
  }
  std::vector<double> ms;
  Figures f;
  for (int i = 0; i < iters + warmup; ++i) {
    const int64_t start = base::MonotonicNanos();
    // The ten-minute limit leaves room for the decode-everything route on a large store.
    auto resp = (*client)->RoundTrip("GET", target, {}, "", std::chrono::milliseconds(600000));
    const double elapsed = (base::MonotonicNanos() - start) / 1e6;
    // A failed request ends the program, since a quick error reply would otherwise count as a fast
    // sample.
    if (!resp || resp->status != 200) {
      std::fprintf(stderr, "GET %s failed\n", target.c_str());
      std::exit(1);
    }
    f.bytes = resp->body.size();
    if (i >= warmup) ms.push_back(elapsed);
  }
  std::sort(ms.begin(), ms.end());
  // Percentiles are picked by index from the sorted samples, without interpolation. With 40
  // samples p50 is index 20 and p90 index 36; with 3 they are indexes 1 and 2, so p90 is then
  // simply the slowest.
  f.p50 = ms[ms.size() / 2];
  f.p90 = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
  return f;
}

// The query field has two uses: in kScenarios it is only the part after the question mark, so that
// it can be sent to two paths, while in kSessionScenarios it is the complete target.
struct Scenario {
  std::string name;
  std::string query;
};

// Results are matched to these entries by position, so the order here is also the order of the
// report. Page 500 at limit 10 starts after 4,990 records, which the default small store of 2,000
// doesn't have.
const std::vector<Scenario> kScenarios = {
    {"no filter, page 1, limit 10", "limit=10"},
    {"no filter, page 500, limit 10", "page=500&limit=10"},
    {"model=sonnet, page 1, limit 10", "model=sonnet&limit=10"},
    {"model=sonnet, page 500, limit 10", "model=sonnet&page=500&limit=10"},
    {"summary=true, page 1, limit 10", "summary=true&limit=10"},
    {"summary=true, page 1, limit 200", "summary=true&limit=200"},
    {"summary=true, model=haiku, page 50, limit 50", "summary=true&model=haiku&page=50&limit=50"},
};

// Sessions, search and stats (answered by the request facts), on the larger store only.
const std::vector<Scenario> kSessionScenarios = {
    {"sessions, page 1, limit 20", "/api/sessions?limit=20"},
    {"sessions, page 10, limit 20", "/api/sessions?page=10&limit=20"},
    {"one session (50 requests)", "/api/sessions/sess-200"},
    {"search, common word, limit 50", "/api/requests?summary=true&facts=true&q=refactor&limit=50"},
    {"search, two words, page 20", "/api/requests?summary=true&q=proxy%20relays&page=20&limit=50"},
    {"search, no hit", "/api/requests?summary=true&q=zebra"},
    {"filter agent=main and status=ok", "/api/requests?summary=true&agent=main&status=ok"},
    {"stats, everything", "/api/stats"},
    {"stats, since 2025-01-10", "/api/stats?since=2025-01-10"},
};

// Each vector runs parallel to its scenario list. Without with_old, old and sessions stay empty
// and must not be indexed.
struct Run {
  int rows;
  std::vector<Figures> paged, old, sessions;
};

Run MeasureStore(const std::string& path, int rows, const Options& opt, bool with_old) {
  config::StorageConfig config;
  config.DBPath = path;
  // This has to be asked before the store is opened, because SQLite creates a missing database
  // file. A file that is already there is measured as it stands, so the row count passed in should
  // match the one it was filled with.
  const bool exists = std::filesystem::exists(path);
  auto store = store::NewSQLiteStorageService(config);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    std::exit(1);
  }
  if (!exists) {
    std::printf("filling %s with %d records...\n", path.c_str(), rows);
    std::fflush(stdout);
    const int64_t start = base::MonotonicNanos();
    if (!Fill(**store, rows)) std::exit(1);
    std::printf("  filled in %.1f s (%.0f MB)\n", (base::MonotonicNanos() - start) / 1e9,
                std::filesystem::file_size(path) / 1e6);
  }

  store::StorageService& s = **store;
  http::ServerOptions so;
  so.listen_hosts = {"127.0.0.1"};
  // Port 0 lets the system choose a free port. Listen runs on this thread before any client
  // starts, so server.port() is known by the time Measure needs it.
  so.port = "0";
  http::Server server(so);
  if (auto st = server.Listen(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    std::exit(1);
  }
  // The session handlers need a conversation service; it is pointed at a folder this program never
  // creates, which keeps the user's own logs out of the figures.
  auto logs = conversations::NewConversationServiceAt(std::filesystem::path(path).parent_path() /
                                                      "no-logs");
  handler::SessionHandlers sessions(s, *logs);
  handler::HistoryHandlers history(s, std::make_shared<const config::PriceTable>());
  // The handler captures the store, the handlers and the server by reference, so all of them must
  // outlive this thread. The join below guarantees that.
  std::thread serving([&] {
    (void)server.Serve([&](http::ResponseWriter& w, http::Request& r) {
      if (r.path == "/api/requests") return history.GetRequests(w, r);
      if (r.path == "/api/sessions") return sessions.ListSessions(w, r);
      if (r.path.starts_with("/api/sessions/")) {
        // No router runs here, so the path variable is filled in by hand: "/api/sessions/sess-200"
        // gives the id "sess-200".
        r.path_vars["id"] = r.path.substr(std::string("/api/sessions/").size());
        return sessions.GetSession(w, r);
      }
      if (r.path == "/api/stats") return sessions.GetStats(w, r);
      // Whatever matched no path above ends up here, which is how the "/old" targets reach the
      // comparison route.
      DecodeEverything(s, w, r);
    });
  });

  Run run{rows, {}, {}};
  for (const Scenario& sc : kScenarios) {
    run.paged.push_back(Measure(server.port(), "/api/requests?" + sc.query, opt.iters, 2));
    // Seconds per request: no warm-up beyond the filling, which left the file in the cache.
    if (with_old) run.old.push_back(Measure(server.port(), "/old?" + sc.query, opt.old_iters, 0));
  }
  if (with_old) {
    // The scenario for sess-200 covers requests 10,000 to 10,049, so the store needs at least
    // 10,050 rows for the full session.
    for (const Scenario& sc : kSessionScenarios) {
      run.sessions.push_back(Measure(server.port(), sc.query, opt.iters, 2));
    }
  }
  (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  // Shutdown makes Serve return. The thread must be joined before it goes out of scope, as
  // destroying a joinable std::thread terminates the program.
  serving.join();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  // Each option takes a value, so the loop stops one short of the end and a last argument on its
  // own is never read as an option.
  for (int i = 1; i + 1 < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--rows")
      opt.rows = std::atoi(argv[++i]);
    else if (arg == "--small")
      opt.small = std::atoi(argv[++i]);
    else if (arg == "--iters")
      opt.iters = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--old-iters")
      opt.old_iters = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--dir")
      opt.dir = argv[++i];
  }
  // Remembered now because dir is filled in just below, and the clean-up at the end depends on who
  // chose it.
  const bool temporary = opt.dir.empty();
  if (temporary) {
    // This must be a writable array: mkdtemp replaces the X characters in place with the name it
    // created.
    char tmpl[] = "/tmp/history_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    opt.dir = tmpl;
  }
  std::filesystem::create_directories(opt.dir);

  // The two runs don't overlap: the first server is shut down and its thread joined before the
  // second store is opened. The small store supplies only the baseline for the growth column.
  Run small = MeasureStore(opt.dir + "/small.db", opt.small, opt, false);
  Run large = MeasureStore(opt.dir + "/large.db", opt.rows, opt, true);

  std::printf("\nGET /api/requests over loopback, p50 / p90 in ms (%d / %d requests each)\n",
              opt.iters, opt.old_iters);
  std::printf("%-44s %9s %17s %17s %9s %8s\n", "", "bytes", "paged in SQL", "decode everything",
              "speed-up", "growth");
  std::printf("%-44s %9s %17s %17s %9s %8s\n", "", "",
              (std::to_string(large.rows) + " rows").c_str(),
              (std::to_string(large.rows) + " rows").c_str(), "",
              (std::to_string(small.rows) + "->" + std::to_string(large.rows)).c_str());
  for (size_t i = 0; i < kScenarios.size(); ++i) {
    const Figures& p = large.paged[i];
    const Figures& o = large.old[i];
    char paged[32], old[32];
    std::snprintf(paged, sizeof paged, "%7.2f / %7.2f", p.p50, p.p90);
    std::snprintf(old, sizeof old, "%7.0f / %7.0f", o.p50, o.p90);
    // A page past the end of the smaller history has no rows to compare with.
    char growth[16] = "   (empty)";
    // The reply size stands in for the row count. An empty page such as
    // {"requests":[],"total":2000} takes 28 bytes, while a single record takes far more than 40.
    // Growth divides the large store's p50 by the small one's, so 1.00x means the history's size
    // made no difference.
    if (small.paged[i].bytes > 40)
      std::snprintf(growth, sizeof growth, "%7.2fx", p.p50 / small.paged[i].p50);
    // Speed-up is the old p50 over the paged p50: 500 ms against 2 ms prints 250x. The bytes
    // column belongs to the paged reply.
    std::printf("%-44s %9zu %17s %17s %8.0fx %9s\n", kScenarios[i].name.c_str(), p.bytes, paged,
                old, o.p50 / p.p50, growth);
  }
  std::printf("(the decode-everything column answers whole records for summary=true too)\n");

  std::printf("\nSessions, search and stats over %d requests, p50 / p90 in ms\n", large.rows);
  for (size_t i = 0; i < kSessionScenarios.size(); ++i) {
    const Figures& f = large.sessions[i];
    std::printf("%-44s %9zu %7.2f / %7.2f\n", kSessionScenarios[i].name.c_str(), f.bytes, f.p50,
                f.p90);
  }
  // A directory named with --dir is left in place, so that the next run can skip the filling.
  if (temporary) std::filesystem::remove_all(opt.dir);
  return 0;
}
