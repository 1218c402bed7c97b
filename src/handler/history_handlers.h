// The request-history endpoints:
//
//   GET    /api/requests             one page of the history, newest first, optionally
//                                    filtered; summary=true gives compact entries
//   DELETE /api/requests             clears the history, or with before= / session= a part
//   GET    /api/requests/{id}        one whole record
//   GET    /api/requests/{id}/raw    its request body, byte for byte
//   GET    /api/requests/{id}/diff   what changed in the prompt against an earlier request
//   POST   /api/requests/{id}/replay the request sent again, with another model or body
//   GET    /api/requests/{id}/curl   a shell command that sends the request again
//   GET    /api/export               the filtered history as JSON lines or HAR, streamed
//
// Each answers through the store alone and keeps no state; safe to call from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/pricing.h"
#include "http/request.h"
#include "store/storage_service.h"

namespace tapwise::handler {

// The command of HistoryHandlers::Curl for `record` and its body as sent.
std::string CurlCommand(const model::RequestLog& record, std::string_view exact_body);

class HistoryHandlers {
 public:
  // Sends a request through the proxy's own path (routing, recording, relaying), its record
  // linked to the recorded request of the given id.
  using ReplaySender =
      std::function<void(http::ResponseWriter&, http::Request&, const std::string& replay_of)>;

  // `prices` (never null) prices the cache writes a diff reports; `send_replay` sends
  // replays, with `replay_api_key` (ANTHROPIC_API_KEY) when the caller gives no credentials.
  HistoryHandlers(store::StorageService& store, std::shared_ptr<const config::PriceTable> prices,
                  ReplaySender send_replay = nullptr, std::string replay_api_key = "");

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

  // The request body of the record whose id is the path variable "id", byte for byte, with
  // the Content-Type it came with (application/octet-stream when it had none). The page's
  // origin never runs it: it is sent with nosniff and a sandboxing Content-Security-Policy.
  // 404 like GetRequestByID.
  void GetRequestBody(http::ResponseWriter& w, http::Request& r);

  // format=jsonl (one record per line) or format=har (HAR 1.2), with the filters of
  // GetRequests or id= for one record; streamed as the store reads the records, so memory does not
  // grow with the history. 400 for another format or a bad filter.
  void Export(http::ResponseWriter& w, http::Request& r);

  // The prompt-cache diff of request "id" against the request `against` names, by default
  // the one before it in the same session and agent (replays left out), or for a replay the
  // request it was sent from. 404 when either is missing.
  void Diff(http::ResponseWriter& w, http::Request& r);

  // Sends request "id" again, its exact body or the JSON body's edits: {"model": "..."}
  // splices another model in, {"body": {...}} replaces the body. Credentials come from the
  // call's own x-api-key or authorization header, else the configured key, never from the
  // record; without any the answer is 400 saying which to set. The call must be JSON (415
  // otherwise). The answer is the upstream's, as the proxy relays it, with the new record's
  // id in X-Tapwise-Request-Id.
  void Replay(http::ResponseWriter& w, http::Request& r);

  // The shell command (text/plain) that sends request "id" again with curl: its exact body,
  // its headers but the credentials, which stand as $ANTHROPIC_API_KEY, never a stored value.
  void Curl(http::ResponseWriter& w, http::Request& r);

 private:
  // A record with its body exactly as sent.
  struct Recorded {
    model::RequestLog record;
    std::string body;
  };
  // The record of path variable "id"; nullopt when the client has been answered instead
  // (404 when there is none, 500 when the store fails).
  std::optional<Recorded> ReadRecorded(http::ResponseWriter& w, const http::Request& r);

  store::StorageService& store_;
  std::shared_ptr<const config::PriceTable> prices_;
  ReplaySender send_replay_;
  std::string replay_api_key_;
};

// The request body of the record whose id is the path variable "id", byte for byte, with the
// Content-Type it came with (application/octet-stream when it had none). The page's origin
// never runs it: it is sent with nosniff and a sandboxing Content-Security-Policy. 404 like
// GetRequestByID.
void GetRequestBody(store::StorageService& store, http::ResponseWriter& w, http::Request& r);

}  // namespace tapwise::handler
