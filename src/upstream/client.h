// The HTTP client for upstream exchanges, on libcurl.
//
// Do returns as soon as the status line and headers have arrived; the body is a pull stream
// whose reads drive the transfer, so a streamed answer can be relayed piece by piece as it
// arrives. Redirects are not followed. Connections are pooled process-wide and reused
// across requests and Client instances. Proxies come from the environment (https_proxy,
// http_proxy, no_proxy). Plain http upstreams are spoken to in HTTP/1.1; https uses the
// system CA store.
//
// The time-out bounds the wait for the response head and, while the body is read, each
// wait for the next bytes: a long answer that keeps sending is never cut.
//
// Thread-safety: a Client may be used from any number of threads at once. A response body
// is read by one thread at a time (any thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/reader.h"
#include "http/context.h"
#include "http/headers.h"

namespace tapwise::upstream {

struct ClientRequest {
  std::string method;  // "GET" when empty
  std::string url;     // full URL, "http://host:port/path?query"
  // Sent as given (every value of every name), except Host, Content-Length and
  // Transfer-Encoding, which follow from url and body. Nothing is added: no User-Agent, no
  // Accept, no Expect. Values holding control characters fail the request.
  http::Headers headers;
  // The whole body. POST, PUT and PATCH always declare a length (0 for an empty body);
  // other methods send a body only when it is not empty.
  std::string body;
  // When set, sent in place of `body` without a copy; the request keeps it alive.
  std::shared_ptr<const std::string> shared_body;
  // May be null. Once it is cancelled, a waiting Do or body read ends within about 50 ms
  // with the error "context canceled", and the upstream connection is closed.
  http::ContextPtr context;
  // When true and the headers hold no Accept-Encoding value (and the method is not HEAD, and
  // no Range is asked for): "Accept-Encoding: gzip" is sent, and a response whose
  // Content-Encoding is gzip is handed back decoded while it is read, without
  // Content-Encoding and Content-Length headers and with content_length -1. Otherwise bodies
  // come as they are. This is the one place where upstream answers are decompressed.
  bool transparent_gzip = false;
};

struct ClientResponse {
  int status = 0;
  // Canonical names, every value in arrival order. The framing header Transfer-Encoding is
  // not kept (the body is already de-chunked), nor a Content-Length that came with it.
  http::Headers headers;
  int64_t content_length = -1;  // declared length; -1 when unknown
  // Never null. Reads return body bytes as they arrive and 0 at the clean end. A body that
  // breaks off (reset, closed before its declared length or its last chunk), the time-out
  // without a byte and cancellation are read errors, never a clean end. Close() ends the
  // exchange; the connection is kept for reuse when the body was read to its end.
  std::unique_ptr<base::Reader> body;
};

class Client {
 public:
  explicit Client(std::chrono::nanoseconds timeout);

  // Sends the request and returns once the final response head has arrived. Any HTTP status
  // (redirects and errors included) is a response. Transport failures (a bad URL, DNS,
  // connect, TLS, the time-out before the head, cancellation) are errors reading
  // `Post "http://host/path": cause`.
  base::Result<ClientResponse> Do(ClientRequest request) const;

  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  std::chrono::nanoseconds timeout_;
};

}  // namespace tapwise::upstream
