// One HTTP exchange on a pooled curl session, driven by its caller: AwaitHead runs curl
// until the response head is complete, ReadBody runs it until body bytes are at hand. Curl
// never runs on a thread of its own, so nothing arrives that nobody asked for beyond what
// one round of curl reads from the socket.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/context.h"
#include "http/headers.h"
#include "upstream/curl_pool.h"

namespace tapwise::upstream::internal {

struct TransferOptions {
  std::string method;
  std::string url;
  std::string origin;  // "scheme://host" of url, for the session pool
  http::Headers headers;
  std::string body;
  std::shared_ptr<const std::string> shared_body;  // sent in place of body when set
  bool ask_gzip = false;  // send "Accept-Encoding: gzip" (the caller decodes)
  http::ContextPtr context;
  std::chrono::nanoseconds timeout{0};
};

class Transfer {
 public:
  explicit Transfer(TransferOptions options);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends the request and waits for the final (non-1xx) response head, at most `timeout`.
  // Errors read `Post "url": cause`.
  base::Status AwaitHead();
  int status() const { return status_; }
  http::Headers& headers() { return headers_; }

  // Body bytes as they arrive; 0 at the clean end. A body that breaks off, a cancelled
  // context and `timeout` without a byte are errors, and final.
  base::Result<size_t> ReadBody(char* buf, size_t n);

  // Ends the exchange (an unfinished one closes its connection) and returns the session.
  void Finish();

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);

  base::Status Configure();
  base::Status BuildHeaderList();
  // One round of curl work; notes when the transfer has ended.
  base::Status Perform();
  // Waits for socket activity, at most until the deadline and never longer than a tick.
  void Wait(std::chrono::steady_clock::time_point deadline);
  bool Cancelled();
  std::string CurlErrorText(CURLcode code) const;
  std::string WithRequest(std::string_view cause) const;
  base::Result<size_t> Fail(std::string message);
  size_t TakePending(char* buf, size_t n);

  TransferOptions options_;
  std::unique_ptr<Session> session_;
  bool attached_ = false;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  bool head_done_ = false;
  int status_ = 0;
  http::Headers headers_;
  std::string last_header_;  // canonical name of the last header, for folded lines

  bool done_ = false;  // curl reported the end of the transfer
  CURLcode result_ = CURLE_OK;
  long os_errno_ = 0;
  std::string pending_;  // body bytes handed over by curl, not yet read
  size_t pending_pos_ = 0;
  std::string failure_;  // set once a read failed; every later read fails alike
  std::chrono::steady_clock::time_point last_cancel_check_{};  // the epoch: none yet
};

}  // namespace tapwise::upstream::internal
