#include "upstream/transfer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"

namespace tapwise::upstream::internal {
namespace {

using Clock = std::chrono::steady_clock;

// Longest single wait for socket activity, so cancellation is noticed quickly.
constexpr std::chrono::milliseconds kTick{50};
// Shortest time between two looks at the context.
constexpr std::chrono::milliseconds kCancelCheckInterval{5};

// A header line's text without the blanks before it and the blanks and line end after it.
std::string_view HeaderText(std::string_view s) {
  return base::TrimRightASCII(base::TrimLeftASCII(s), " \t\r\n");
}

bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also matches the terminating zero, so a zero byte needs its own test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool ValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// Control characters other than a tab would split or corrupt the header on the wire.
bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// Curl takes the proxy and the exceptions from the environment, but would also send loopback
// traffic through a proxy; a local upstream is always reached directly.
std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env ? env : "";
  // Curl honours the wildcard only when it is the whole list, so nothing may be appended.
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  return list + "localhost,127.0.0.0/8,::1";
}

std::string DurationText(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace

Transfer::Transfer(TransferOptions options) : options_(std::move(options)) {}

Transfer::~Transfer() { Finish(); }

// Can be called repeatedly, since each resource is nulled once released. The easy handle leaves
// the multi handle before the pool takes it, as ReleaseSession requires, and the header list is
// freed after ReleaseSession has dropped curl's pointer to it. pending_, done_ and result_ are
// kept, so ReadBody can still deliver what arrived.
void Transfer::Finish() {
  if (session_) {
    if (attached_) curl_multi_remove_handle(session_->multi(), session_->easy());
    attached_ = false;
    ReleaseSession(std::move(session_));
  }
  if (header_list_) {
    curl_slist_free_all(header_list_);
    header_list_ = nullptr;
  }
}

base::Status Transfer::BuildHeaderList() {
  const http::Headers& headers = options_.headers;
  for (const auto& [raw_name, values] : headers.map()) {
    std::string name = http::CanonicalHeaderKey(raw_name);
    // Curl writes these itself from the URL and the body size.
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding") continue;
    if (options_.ask_gzip && name == "Accept-Encoding") continue;
    if (!ValidHeaderName(raw_name)) {
      return base::Fail(WithRequest("invalid header field name \"" + raw_name + "\""));
    }
    for (const std::string& value : values) {
      if (!ValidHeaderValue(value)) {
        return base::Fail(WithRequest("invalid header field value for \"" + raw_name + "\""));
      }
      // "Name;" is curl's spelling of a header with an empty value.
      std::string line = value.empty() ? raw_name + ";" : raw_name + ": " + value;
      header_list_ = curl_slist_append(header_list_, line.c_str());
    }
  }
  // Curl's own defaults would otherwise go out: "Accept: */*", "Expect: 100-continue" for
  // large bodies and a form content type for posted bodies.
  if (!headers.Has("Accept")) header_list_ = curl_slist_append(header_list_, "Accept:");
  // A name with a bare colon tells curl to leave that header out.
  if (!headers.Has("Expect")) header_list_ = curl_slist_append(header_list_, "Expect:");
  if (!headers.Has("Content-Type")) {
    header_list_ = curl_slist_append(header_list_, "Content-Type:");
  }
  if (options_.ask_gzip) header_list_ = curl_slist_append(header_list_, "Accept-Encoding: gzip");
  return {};
}

// Relies on the reset done by AcquireSession, so options of an earlier exchange do not linger.
// Curl keeps pointers to error_buffer_, the body, header_list_ and this object, which therefore
// have to stay in place until Finish.
base::Status Transfer::Configure() {
  CURL* easy = session_->easy();
  curl_easy_setopt(easy, CURLOPT_URL, options_.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  // Keeps a proxy's CONNECT reply away from OnHeader, which could take it for the response head.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, NoProxyList().c_str());  // curl keeps a copy
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  if (options_.origin.starts_with("http://")) {
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }

  const std::string& method = options_.method;
  const std::string& body = options_.shared_body ? *options_.shared_body : options_.body;
  // An empty POST, PUT or PATCH still goes out with a body of length 0, while a DELETE carries one
  // only if it has bytes.
  bool sends_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  // NOBODY also tells curl not to expect a body after the head, which replacing the method word
  // alone would not do.
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // Curl reads the bytes in place (no copy), and the options keep them alive.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (auto built = BuildHeaderList(); !built) return built;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list_);
  return {};
}

size_t Transfer::OnHeader(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  size_t n = size * count;
  if (self->head_done_) return n;  // trailers of a chunked body are not kept
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(self->session_->easy(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return n;  // an informational head; the final one follows
    self->status_ = static_cast<int>(code);
    self->head_done_ = true;
    return n;
  }
  if (line.starts_with("HTTP/")) {  // a status line starts a new head
    self->headers_ = http::Headers();
    self->last_header_.clear();
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // folded continuation line
    auto& values = self->headers_.map()[self->last_header_];
    if (!self->last_header_.empty() && !values.empty()) {
      values.back() += ' ';
      values.back() += HeaderText(line);
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = HeaderText(line.substr(0, colon));
  self->headers_.Add(name, std::string(HeaderText(line.substr(colon + 1))));
  self->last_header_ = http::CanonicalHeaderKey(name);
  return n;
}

size_t Transfer::OnBody(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  size_t n = size * count;
  if (self->pending_pos_ == self->pending_.size()) {
    self->pending_.clear();
    self->pending_pos_ = 0;
  }
  self->pending_.append(data, n);
  return n;
}

base::Status Transfer::Perform() {
  int running = 0;
  CURLMcode code = curl_multi_perform(session_->multi(), &running);
  if (code != CURLM_OK) return base::Fail(curl_multi_strerror(code));
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(session_->multi(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    done_ = true;
    result_ = msg->data.result;
    // Read now, because Finish gives the handle away.
    curl_easy_getinfo(session_->easy(), CURLINFO_OS_ERRNO, &os_errno_);
  }
  // A finished exchange leaves its connection in the session's cache; the session goes
  // back to the pool at once, while unread body bytes stay here.
  if (done_) Finish();
  return {};
}

void Transfer::Wait(Clock::time_point deadline) {
  // Rounding up and the floor of 1 keep a nearly expired deadline from turning the loop into a
  // busy spin: 0.3 ms left waits at most 1 ms, 20.3 ms waits 21, and 3 s waits 50.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  auto wait = std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(kTick));
  int ready = 0;
  curl_multi_poll(session_->multi(), nullptr, 0, static_cast<int>(wait.count()), &ready);
}

bool Transfer::Cancelled() {
  if (!options_.context) return false;
  // The context's hang-up probe is a system call: a quick exchange makes one, a long one one
  // per interval, well within the promised reaction time.
  auto now = Clock::now();
  // Inside the interval the answer is false without a look. After a look at 0 ms, a call at 3 ms
  // returns false and one at 6 ms asks the context again.
  if (now - last_cancel_check_ < kCancelCheckInterval) return false;
  last_cancel_check_ = now;
  return options_.context->Cancelled();
}

std::string Transfer::CurlErrorText(CURLcode code) const {
  std::string text = error_buffer_[0] ? std::string(error_buffer_) : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Curl ends a failed connect with a generic phrase; the system's reason ("connection
  // refused") is what a reader needs. The errno is only fresh for this code.
  constexpr std::string_view kGeneric = ": Couldn't connect to server";
  // For a refused connection, "Failed to connect: Couldn't connect to server" becomes "Failed to
  // connect: connection refused".
  if (code == CURLE_COULDNT_CONNECT && os_errno_ != 0) {
    std::string reason = std::strerror(static_cast<int>(os_errno_));
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    if (text.ends_with(kGeneric)) text.resize(text.size() - kGeneric.size());
    text += ": " + reason;
  }
  return text;
}

std::string Transfer::WithRequest(std::string_view cause) const {
  std::string op = options_.method.empty() ? "GET" : options_.method;
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(op[i]));
  return op + " \"" + options_.url + "\": " + std::string(cause);
}

base::Status Transfer::AwaitHead() {
  if (Cancelled()) return base::Fail(WithRequest("context canceled"));  // nothing is sent
  session_ = AcquireSession(options_.origin);
  if (!session_) return base::Fail(WithRequest("cannot create a curl handle"));
  if (auto configured = Configure(); !configured) {
    Finish();
    return configured;
  }
  CURLMcode added = curl_multi_add_handle(session_->multi(), session_->easy());
  if (added != CURLM_OK) {
    Finish();
    return base::Fail(WithRequest(curl_multi_strerror(added)));
  }
  attached_ = true;
  // One deadline covers connecting, sending and waiting for the head. A timeout of zero still
  // allows one round of Perform.
  auto deadline = Clock::now() + options_.timeout;
  for (;;) {
    if (auto performed = Perform(); !performed) {
      Finish();
      return base::Fail(WithRequest(performed.error().message()));
    }
    // Tested before done_, because a short response can deliver its head and end in the same
    // round; a failure after the head is left for ReadBody to report.
    if (head_done_) return {};
    // Perform has already called Finish on this path.
    if (done_) {
      return base::Fail(
          WithRequest(result_ == CURLE_OK ? "no response from server" : CurlErrorText(result_)));
    }
    if (Cancelled()) {
      Finish();
      return base::Fail(WithRequest("context canceled"));
    }
    if (Clock::now() >= deadline) {
      Finish();
      return base::Fail(
          WithRequest("timeout awaiting response headers after " + DurationText(options_.timeout)));
    }
    Wait(deadline);
  }
}

// Callers make sure bytes are pending, as a count of 0 would read as the end of the body. With 10
// bytes pending and n = 4, three calls return 4, 4 and 2, and the last one resets the buffer.
size_t Transfer::TakePending(char* buf, size_t n) {
  size_t count = std::min(n, pending_.size() - pending_pos_);
  std::memcpy(buf, pending_.data() + pending_pos_, count);
  pending_pos_ += count;
  if (pending_pos_ == pending_.size()) {
    pending_.clear();
    pending_pos_ = 0;
  }
  return count;
}

base::Result<size_t> Transfer::Fail(std::string message) {
  Finish();
  failure_ = std::move(message);
  return base::Fail(failure_);
}

base::Result<size_t> Transfer::ReadBody(char* buf, size_t n) {
  // This 0 does not mean the end of the body.
  if (n == 0) return 0;
  auto ended = [&]() -> base::Result<size_t> {
    if (result_ == CURLE_OK) return 0;
    return Fail(CurlErrorText(result_));
  };
  // Buffered bytes come first, so data received before a failure is delivered before the error.
  if (pending_pos_ < pending_.size()) return TakePending(buf, n);
  if (!failure_.empty()) return base::Fail(failure_);
  if (done_) return ended();
  if (!session_) return Fail("response body closed");
  // Set anew on each call that has to wait, so it limits silence and not the whole body: with 30
  // s, a body that brings a chunk every 20 s does not time out.
  auto deadline = Clock::now() + options_.timeout;
  for (;;) {
    if (Cancelled()) return Fail("context canceled");
    if (auto performed = Perform(); !performed) return Fail(performed.error().message());
    // The last round may bring bytes and the end together; the bytes go out now, and a later call
    // finds done_ set.
    if (pending_pos_ < pending_.size()) return TakePending(buf, n);
    if (done_) return ended();
    if (Clock::now() >= deadline) {
      return Fail("timeout: no data from upstream for " + DurationText(options_.timeout));
    }
    Wait(deadline);
  }
}

}  // namespace tapwise::upstream::internal
