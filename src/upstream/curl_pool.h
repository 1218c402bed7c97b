// The process-wide pool of curl sessions behind every Client. A session is one multi handle
// with one easy handle; the multi handle keeps the connection cache, so a session that is
// handed out again reuses the connections its earlier exchanges left open. Sessions are used
// by one thread at a time; the pool itself is thread-safe. DNS answers and TLS sessions are
// shared between all sessions through one locked share handle.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

namespace tapwise::upstream::internal {

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return multi_ && easy_; }
  CURLM* multi() const { return multi_; }
  CURL* easy() const { return easy_; }
  // "scheme://host:port" of the last exchange, used to hand the session to the next
  // exchange with the same origin.
  const std::string& origin() const { return origin_; }
  void set_origin(std::string origin) { origin_ = std::move(origin); }

 private:
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  std::string origin_;
};

// Runs curl_global_init once per process; safe to call from any thread.
void EnsureCurlInitialized();

// Hands out an idle session, preferring the most recent one that talked to this origin, or
// a new one. The easy handle is reset and attached to the shared caches. Null when curl
// cannot create handles.
std::unique_ptr<Session> AcquireSession(std::string_view origin);

// Takes a session back. Its easy handle must not be attached to its multi handle.
void ReleaseSession(std::unique_ptr<Session> session);

}  // namespace tapwise::upstream::internal
