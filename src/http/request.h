// The server's view of one incoming request and of the response being written, and the
// handler shape every operation has. Nothing here depends on Beast.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/reader.h"
#include "http/context.h"
#include "http/headers.h"

namespace tapwise::http {

struct Request {
  std::string method;     // "POST", exactly as received
  std::string target;     // the request target as received: path and query
  std::string path;       // decoded path, without the query
  std::string raw_path;   // path as received (still percent-encoded), without the query
  std::string raw_query;  // after "?", as received; empty when none
  Headers headers;
  int64_t content_length = -1;  // declared body length; -1 when unknown
  // The whole body, read once by the connection and shared (without copies) by the
  // middleware, the operation, the provider and the record. Never null for server requests
  // (empty when there is none); BodyText reads a null one as empty.
  std::shared_ptr<const std::string> body;
  ContextPtr context;                            // never null for server requests
  std::map<std::string, std::string> path_vars;  // from "{id}" route segments
  std::string remote_address;
  // The model the operation read from the body, for the request's log line.
  std::optional<std::string> log_model;

  // First value of a query parameter (percent-decoded), "" when absent.
  std::string Query(std::string_view key) const;
  std::string_view BodyText() const { return body ? std::string_view(*body) : std::string_view(); }
};

// Writes one response. Headers may change until the first Write or WriteHeader. Without a
// WriteHeader call the status is 200. Writes are buffered until Flush or until the handler
// returns; a response flushed before it ends goes out with chunked framing (the server also
// flushes on its own once 1 MiB is buffered). A response not flushed gets a Content-Length.
// A write to a client that has gone returns an error, and so does every later one. The
// server chooses the framing: a Transfer-Encoding set by the handler is dropped, a
// Content-Length it sets is kept and enforced.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual base::Result<size_t> Write(std::string_view data) = 0;
  // Pushes everything written so far to the client at once.
  virtual void Flush() = 0;
  // Ends the response as incomplete: what was written goes out, then the connection closes
  // without the body's proper end (no final chunk), so that the client can tell that the
  // answer was cut. Later writes fail.
  virtual void Abandon() {}
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Parses "a=1&b=%20x" into its pairs, in order (keys and values percent-decoded, "+" as
// a blank).
std::multimap<std::string, std::string> ParseQuery(std::string_view raw_query);

}  // namespace tapwise::http
