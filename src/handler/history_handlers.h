// The request-history endpoints:
//
//   GET    /api/requests             one page of the history, newest first, optionally
//                                    filtered; summary=true gives compact entries
//   DELETE /api/requests             clears the history, or with before= / session= a part
//   GET    /api/requests/{id}        one whole record
//   GET    /api/requests/{id}/diff   what changed in the prompt against an earlier request
//   GET    /api/export               the filtered history as JSON lines or HAR, streamed
//
// Each answers through the store alone and keeps no state; safe to call from any thread.
#pragma once

#include <memory>
#include <string>

#include "config/pricing.h"
#include "http/request.h"
#include "store/storage_service.h"

namespace tapwise::handler {

class HistoryHandlers {
 public:
  // `prices` (never null) prices the cache writes a diff reports.
  HistoryHandlers(store::StorageService& store, std::shared_ptr<const config::PriceTable> prices);

  // Query parameters page, limit (signed 64-bit, malformed as 0; limit <= 0 -> 10, page <= 0
  // -> 1), model ("all" when missing or empty), and the filters session, agent, status,
  // message, q, since and until. Replies {"requests":[...],"total":N}; on a store failure
  // logs "Error getting requests: ..." and answers 500 "Failed to get requests" as plain
  // text.
  void GetRequests(http::ResponseWriter& w, http::Request& r);

  // Without parameters clears the history: {"deleted":n,"message":"Request history
  // cleared"}. With before= (an RFC 3339 time) and/or session= deletes that part only. Any
  // other parameter is refused with 400 naming it, and nothing is deleted. On failure logs
  // "Error clearing requests: ..." and answers the 500 JSON error body "Error clearing
  // request history".
  void DeleteRequests(http::ResponseWriter& w, http::Request& r);

  // The record whose id is the path variable "id"; 404 with the JSON error body "Request not
  // found" when there is none.
  void GetRequestByID(http::ResponseWriter& w, http::Request& r);

  // format=jsonl (one record per line) or format=har (HAR 1.2), with the filters of
  // GetRequests; streamed as the store reads the records, so memory does not grow with the
  // history. 400 for another format or a bad filter.
  void Export(http::ResponseWriter& w, http::Request& r);

  // The prompt-cache diff of request "id" against the request `against` names, by default
  // the one before it in the same session and agent. 404 when either is missing.
  void Diff(http::ResponseWriter& w, http::Request& r);

 private:
  store::StorageService& store_;
  std::shared_ptr<const config::PriceTable> prices_;
};

}  // namespace tapwise::handler
