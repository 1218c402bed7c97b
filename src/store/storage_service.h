// The request store: every proxied request and its response, kept in one SQLite table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "model/request_log.h"

namespace tapwise::store {

class SessionQueries;

// One entry of the compact history listing the browser page pages through.
struct RequestSummary {
  std::string id;
  std::string timestamp;
  std::string model;
  std::string originalModel;
  std::string routedModel;
  std::string userAgent;
  std::optional<int64_t> statusCode;    // absent until a response was stored
  std::optional<int64_t> responseTime;  // milliseconds
  bool isStreaming = false;
  std::optional<int64_t> inputTokens;
  std::optional<int64_t> outputTokens;
  std::string preview;  // the last user text of the conversation, cut to a line
};

template <class T>
struct Page {
  std::vector<T> rows;
  int64_t total = 0;  // rows matching the filter, before paging
};

// Thread-safe: shared by all requests at once.
class StorageService {
 public:
  virtual ~StorageService() = default;

  virtual base::Result<int64_t> ClearRequests() = 0;
  virtual base::Status EnsureDirectoryExists() = 0;
  // Every matching record, newest first. "all" or "" means no filter; otherwise the
  // requested model must contain the filter in any letter case (% and _ act as wildcards).
  virtual base::Result<std::vector<model::RequestLog>> GetAllRequests(
      const std::string& modelFilter) = 0;
  virtual const config::StorageConfig& GetConfig() const = 0;
  // The newest record whose id ends with shortID, and its full id.
  virtual base::Result<std::pair<model::RequestLog, std::string>> GetRequestByShortID(
      const std::string& shortID) = 0;
  virtual base::Result<Page<model::RequestLog>> GetRequests(int64_t page, int64_t limit) = 0;
  virtual base::Result<std::string> SaveRequest(const model::RequestLog& request) = 0;
  virtual base::Status UpdateRequestWithGrading(const std::string& requestID,
                                                const model::PromptGrade& grade) = 0;
  virtual base::Status UpdateRequestWithResponse(const model::RequestLog& request) = 0;

  // One page of the filtered history computed in SQL (LIMIT/OFFSET, COUNT(*)), same filter
  // rules and order as GetAllRequests. page and limit are already defaulted (>= 1).
  virtual base::Result<Page<model::RequestLog>> ListRequests(const std::string& modelFilter,
                                                             int64_t page, int64_t limit) = 0;
  virtual base::Result<Page<RequestSummary>> ListRequestSummaries(const std::string& modelFilter,
                                                                  int64_t page, int64_t limit) = 0;
  // The record with exactly this id; nullopt when there is none.
  virtual base::Result<std::optional<model::RequestLog>> GetRequestByID(const std::string& id) = 0;

  // The queries by session, agent, text and period, when this store keeps request facts;
  // nullptr otherwise. Owned by the store.
  virtual SessionQueries* Sessions() { return nullptr; }
};

}  // namespace tapwise::store
