// The request-history endpoints of the browser page:
//
//   GET    /api/requests        one page of the history, newest first, optionally filtered by
//                               model; summary=true gives compact entries
//   DELETE /api/requests        clears the history
//   GET    /api/requests/{id}   one whole record
//
// Each answers through the store alone and keeps no state; safe to call from any thread.
#pragma once

#include <string>

#include "http/request.h"
#include "store/storage_service.h"

namespace tapwise::handler {

// Query parameters page, limit (signed 64-bit, malformed as 0; limit <= 0 -> 10, page <= 0
// -> 1) and model ("all" when missing or empty). Replies {"requests":[...],"total":N}; on a
// store failure logs "Error getting requests: ..." and answers 500 "Failed to get requests"
// as plain text.
void GetRequests(store::StorageService& store, http::ResponseWriter& w, http::Request& r);

// Replies {"deleted":n,"message":"Request history cleared"}; on failure logs "Error clearing
// requests: ..." and answers the 500 JSON error body "Error clearing request history".
void DeleteRequests(store::StorageService& store, http::ResponseWriter& w, http::Request& r);

// The record whose id is the path variable "id"; 404 with the JSON error body "Request not
// found" when there is none.
void GetRequestByID(store::StorageService& store, http::ResponseWriter& w, http::Request& r);

// The request body of the record whose id is the path variable "id", byte for byte, with the
// Content-Type it came with (application/octet-stream when it had none). The page's origin
// never runs it: it is sent with nosniff and a sandboxing Content-Security-Policy. 404 like
// GetRequestByID.
void GetRequestBody(store::StorageService& store, http::ResponseWriter& w, http::Request& r);

}  // namespace tapwise::handler
