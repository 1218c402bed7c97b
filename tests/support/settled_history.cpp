/*
 * Polls the history endpoint over HTTP until no listed record lacks a response, or returns the
 * latest answer once time runs out.
 */
#include "support/settled_history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "json/parse.h"
#include "support/http_test_client.h"

namespace tapwise::testing {
namespace {

bool EveryRecordHasItsResponse(const json::Value& history) {
  const json::Value* list = history.Find("requests");
  if (!list || !list->is_array()) return false;
  // An empty list passes, so a request that has no record yet is not waited for.
  for (const json::Value& record : list->as_array()) {
    if (!record.Find("response")) return false;
  }
  return true;
}

}  // namespace

json::Value SettledHistory(uint16_t port, const std::string& query) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto resp = DoRequest(port, "GET", "/api/requests" + query, {{"Host", "localhost"}});
    EXPECT_TRUE(resp.has_value());
    if (!resp) return {};
    auto parsed = json::Parse(resp->body);
    EXPECT_TRUE(parsed.has_value()) << resp->body;
    json::Value history = parsed ? *parsed : json::Value();
    // Checked after the fetch, so even a late return carries a fresh answer; the call can outlast
    // the deadline by a pause and a request.
    if (EveryRecordHasItsResponse(history) || std::chrono::steady_clock::now() > deadline) {
      return history;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tapwise::testing
