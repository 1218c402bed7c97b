// Helpers shared by the reliability tests (faults, load, crash safety, access): Anthropic
// requests and event streams for the fake upstream, reading the history back through the
// API, and looking into the database file directly with SQLite.
//
// Header-only on purpose: it uses the JSON parser and SQLite, which only the process-level
// test binary links.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/value.h"
#include "store/body_codec.h"
#include "store/sqlite/sqlite_record_rows.h"
#include "support/http_test_client.h"

namespace tapwise::testing::reliability {

inline const HeaderList& JsonHeaders() {
  static const HeaderList headers = {
      {"Host", "localhost"}, {"Content-Type", "application/json"}, {"x-api-key", "sk-test"}};
  return headers;
}

// A Messages request whose user text is `marker`, so the record can be found again.
inline std::string MessagesBody(const std::string& marker, bool stream,
                                const std::string& model = "claude-sonnet-4") {
  return R"({"model":")" + model + R"(","max_tokens":16,"stream":)" + (stream ? "true" : "false") +
         R"(,"messages":[{"role":"user","content":")" + marker + R"("}]})";
}

// An OpenAI Chat Completions event stream: `deltas` text chunks, a finish chunk, "[DONE]".
inline std::vector<std::string> OpenAIEvents(int deltas) {
  std::vector<std::string> events;
  for (int i = 0; i < deltas; ++i) {
    events.push_back(R"(data: {"id":"chatcmpl-1","model":"gpt-4o","choices":[{"index":0,)"
                     R"("delta":{"content":"t)" +
                     std::to_string(i) + "\"}}]}\n\n");
  }
  events.push_back(R"(data: {"id":"chatcmpl-1","model":"gpt-4o","choices":[{"index":0,)"
                   R"("delta":{},"finish_reason":"stop"}]})"
                   "\n\n");
  events.push_back("data: [DONE]\n\n");
  return events;
}

inline constexpr char kWholeAnswer[] =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4",)"
    R"("content":[{"type":"text","text":"fine"}],"stop_reason":"end_turn",)"
    R"("stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":1}})";

// An Anthropic event stream: message_start, `deltas` text deltas ("t0", "t1", ...),
// message_delta with usage and message_stop. One event per element, "event:" line included.
inline std::vector<std::string> AnthropicEvents(int deltas) {
  std::vector<std::string> events;
  events.push_back(
      "event: message_start\n"
      R"(data: {"type":"message_start","message":{"id":"msg_s","model":"claude-sonnet-4",)"
      R"("stop_reason":null,"usage":{"input_tokens":5,"output_tokens":0}}})"
      "\n\n");
  for (int i = 0; i < deltas; ++i) {
    events.push_back(
        "event: content_block_delta\n"
        R"(data: {"type":"content_block_delta","index":0,)"
        R"("delta":{"type":"text_delta","text":"t)" +
        std::to_string(i) + "\"}}\n\n");
  }
  events.push_back(
      "event: message_delta\n"
      R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
      R"("usage":{"output_tokens":)" +
      std::to_string(deltas) + "}}\n\n");
  events.push_back("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  return events;
}

// The data lines of a relayed stream body, in order.
inline std::vector<std::string> DataLines(const std::string& body) {
  std::vector<std::string> lines;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("data:", 0) == 0) lines.push_back(line);
  }
  return lines;
}

inline std::optional<json::Value> ParseJson(const std::string& text) {
  auto v = json::Parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// "total" of GET /api/requests?limit=1; -1 when the answer is not as expected.
inline int64_t HistoryTotal(int port) {
  auto resp = DoRequest(static_cast<uint16_t>(port), "GET", "/api/requests?limit=1",
                        {{"Host", "localhost"}});
  if (!resp || resp->status != 200) return -1;
  auto v = ParseJson(resp->body);
  const json::Value* total = v ? v->Find("total") : nullptr;
  return total && total->is_number() ? static_cast<int64_t>(total->as_number()) : -1;
}

// Every record of the history as the API gives it back (bodies put back together, as the
// rows hold them in their stored form); empty when the history cannot be read.
inline json::Array HistoryRecords(int port) {
  auto resp = DoRequest(static_cast<uint16_t>(port), "GET", "/api/requests?limit=100000",
                        {{"Host", "localhost"}}, "", std::chrono::seconds(30));
  if (!resp || resp->status != 200) return {};
  auto v = ParseJson(resp->body);
  const json::Value* records = v ? v->Find("requests") : nullptr;
  return records && records->is_array() ? records->as_array() : json::Array();
}

// The newest record of the history with its stored response; nullopt when there is none.
inline std::optional<json::Value> NewestRecord(int port) {
  auto resp = DoRequest(static_cast<uint16_t>(port), "GET", "/api/requests?limit=1",
                        {{"Host", "localhost"}});
  if (!resp || resp->status != 200) return std::nullopt;
  auto v = ParseJson(resp->body);
  const json::Value* list = v ? v->Find("requests") : nullptr;
  if (!list || !list->is_array() || list->as_array().empty()) return std::nullopt;
  return list->as_array().front();
}

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One stored row as the database holds it, its body put back together from the rows it was
// stored after.
struct StoredRow {
  std::string id;
  std::string body;
  std::optional<std::string> response;  // NULL until a relay stored it
};

// Opens the database file read-only (with its WAL) for a test's own look. Every function
// below opens and closes its own handle, so nothing stays open across a restart.
class Database {
 public:
  explicit Database(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      error_ = db_ ? sqlite3_errmsg(db_) : "out of memory";
    }
    if (db_) sqlite3_busy_timeout(db_, 5000);
  }
  ~Database() {
    if (db_) sqlite3_close(db_);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& error() const { return error_; }

  // The first column of every row of a query, as text ("NULL" for NULL).
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (!db_ || sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      error_ = db_ ? sqlite3_errmsg(db_) : error_;
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    // A statement that failed on its way says so.
    if (sqlite3_finalize(st) != SQLITE_OK) error_ = sqlite3_errmsg(db_);
    return out;
  }

  // Every row; a body that cannot be put back together sets error().
  std::vector<StoredRow> Rows() {
    std::vector<StoredRow> out;
    sqlite3_stmt* st = nullptr;
    if (!db_ || sqlite3_prepare_v2(db_,
                                   "SELECT id, body, response, body_base, body_prefix, body_suffix "
                                   "FROM requests",
                                   -1, &st, nullptr) != SQLITE_OK) {
      error_ = db_ ? sqlite3_errmsg(db_) : error_;
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      StoredRow row;
      auto text = [st](int col) {
        const unsigned char* t = sqlite3_column_text(st, col);
        return t ? std::optional<std::string>(reinterpret_cast<const char*>(t)) : std::nullopt;
      };
      row.id = text(0).value_or("");
      row.response = text(2);
      store::StoredPiece stored{text(1).value_or(""), text(3), sqlite3_column_int64(st, 4),
                                sqlite3_column_int64(st, 5)};
      auto body = store::RebuildBody(stored, [this](std::string_view base) {
        return store::sqlite::ReadBodyChain(db_, base);
      });
      if (!body) error_ = row.id + ": " + body.error().message();
      row.body = body.value_or("");
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

// The q-quantile (0..1) of the samples, by nearest rank.
inline double Quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t rank = static_cast<size_t>(q * static_cast<double>(samples.size()));
  return samples[std::min(rank, samples.size() - 1)];
}

}  // namespace tapwise::testing::reliability
