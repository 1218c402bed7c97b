/*
 * Turns a handler's calls into one HTTP response on a socket. WriteHeader fixes the status and a
 * copy of the headers, Write collects body bytes, and the first Flush or Finish renders the head,
 * which settles the framing for the rest of the response. Whether that happens in Flush or Finish
 * matters: Finish knows the full body size, while Flush must use a declared length, chunks or
 * closing. A send error is kept and stops all later output, and close_, once set, is never
 * cleared, so Finish reports that the connection cannot be reused.
 */
#include "http/response_writer.h"

#include <charconv>
#include <chrono>
#include <ctime>

#include "http/status.h"

namespace tapwise::http {
namespace {

bool ParseLength(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be a number: "12x" stops early and "-1" is negative, so both are refused.
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

// Only the list is lowered, so token must be in lower case. Whole items are compared: "keep-alive,
// Close" contains "close", but "closed" does not.
bool ContainsTokenNoCase(std::string_view list, std::string_view token) {
  std::string lower;
  for (char c : list) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  size_t pos = 0;
  while (pos <= lower.size()) {
    size_t comma = lower.find(',', pos);
    std::string_view item = std::string_view(lower).substr(pos, comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == token) return true;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return false;
}

// Header values must not end the header line early: line breaks become blanks.
void AppendHeaderLine(std::string& out, const std::string& name, const std::string& value) {
  out += name;
  out += ": ";
  for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
  out += "\r\n";
}

std::string Hex(size_t n) {
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  return std::string(buf, end);
}

}  // namespace

std::string HttpDateNow() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

ConnResponseWriter::ConnResponseWriter(Socket& socket, Options options)
    : socket_(socket), options_(std::move(options)) {}

void ConnResponseWriter::WriteHeader(int status) {
  // The first final status wins; later calls change nothing.
  if (status_ != 0) return;
  // status_ stays 0, so the handler can still set its final status afterwards.
  if (status >= 100 && status < 200) return;  // interim answers are not relayed
  status_ = (status < 100 || status > 999) ? 500 : status;
  frozen_ = headers_;
  int64_t declared = -1;
  // A value that does not parse leaves declared_length_ at -1, and the response is framed as if
  // the handler had set none.
  if (ParseLength(frozen_.Get("Content-Length"), declared)) declared_length_ = declared;
  frozen_.Del("Content-Length");
  frozen_.Del("Transfer-Encoding");  // the framing is ours to choose
}

bool ConnResponseWriter::BodyAllowed() const { return StatusAllowsBody(status()); }

base::Result<size_t> ConnResponseWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (error_) return std::unexpected(*error_);
  if (!BodyAllowed()) {
    return base::Fail("http: request method or response status code does not allow body");
  }
  // The piece is refused whole: with 10 declared and 8 accepted, a write of 3 gives 11 > 10, and
  // accepted_ stays 8.
  if (declared_length_ >= 0 && accepted_ + static_cast<int64_t>(data.size()) > declared_length_) {
    return base::Fail("http: wrote more than the declared Content-Length");
  }
  if (abandoned_) return base::Fail("http: write after the response was abandoned");
  // HEAD bodies are counted too, though never buffered or sent, so that Finish can report their
  // length.
  accepted_ += static_cast<int64_t>(data.size());
  if (data.size() >= kAutoFlushBytes && !IsHead()) {
    SendDirect(data);
    if (error_) return std::unexpected(*error_);
    return data.size();
  }
  if (!IsHead()) buffer_.append(data);
  if (buffer_.size() >= kAutoFlushBytes) Flush();
  if (error_) return std::unexpected(*error_);
  return data.size();
}

// Must run once per response and after WriteHeader, as it works on the frozen headers. A length of
// -1 means that no Content-Length is written.
std::string ConnResponseWriter::RenderHead(Framing framing, int64_t length) {
  framing_ = framing;
  if (!options_.keep_alive || framing == Framing::kUntilClose) close_ = true;
  // Read when the head is rendered, so a shutdown that begins later does not change this response.
  if (options_.shutting_down && options_.shutting_down->load()) close_ = true;
  if (ContainsTokenNoCase(frozen_.Get("Connection"), "close")) close_ = true;
  if (close_) {
    frozen_.Set("Connection", "close");
  } else if (!options_.http11) {
    // An HTTP/1.0 client expects the connection to close unless told otherwise.
    frozen_.Set("Connection", "keep-alive");
  }
  std::string head = "HTTP/1.1 " + std::to_string(status()) + " ";
  head += StatusText(status());
  head += "\r\n";
  if (!frozen_.Has("Date")) AppendHeaderLine(head, "Date", HttpDateNow());
  for (const auto& [name, values] : frozen_.map()) {
    for (const auto& value : values) AppendHeaderLine(head, name, value);
  }
  if ((framing == Framing::kLength || framing == Framing::kNone) && length >= 0) {
    AppendHeaderLine(head, "Content-Length", std::to_string(length));
  } else if (framing == Framing::kChunked) {
    AppendHeaderLine(head, "Transfer-Encoding", "chunked");
  }
  head += "\r\n";
  head_sent_ = true;
  return head;
}

void ConnResponseWriter::AppendBody(std::string& out, std::string_view data) const {
  // An empty piece in chunked framing would come out as "0" and two line breaks, which is the end
  // marker of the body.
  if (data.empty()) return;
  if (framing_ == Framing::kChunked) {
    // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
    out += Hex(data.size());
    out += "\r\n";
    out.append(data);
    out += "\r\n";
  } else if (framing_ == Framing::kLength || framing_ == Framing::kUntilClose) {
    out.append(data);
  }
}

void ConnResponseWriter::SendDirect(std::string_view data) {
  // It also renders the head if that is still due, so framing_ is settled before it is tested
  // below.
  Flush();  // the head and what is buffered go first
  if (framing_ == Framing::kChunked) {
    Send(Hex(data.size()) + "\r\n");
    Send(data);
    Send("\r\n");
  } else if (framing_ == Framing::kLength || framing_ == Framing::kUntilClose) {
    Send(data);
  }
}

void ConnResponseWriter::Abandon() {
  if (abandoned_) return;
  Flush();
  abandoned_ = true;
  close_ = true;
}

void ConnResponseWriter::Send(std::string_view bytes) {
  // After one failure nothing more is written, so no later bytes can follow a gap in the stream.
  if (error_ || bytes.empty()) return;
  auto sent = socket_.WriteAll(bytes, options_.write_timeout_ns);
  if (!sent) {
    error_ = sent.error();
    close_ = true;
    socket_.Shutdown();  // a half-written response leaves the connection unusable
  }
}

void ConnResponseWriter::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (error_) return;
  std::string out;
  if (!head_sent_) {
    if (!BodyAllowed()) {
      out = RenderHead(Framing::kNone, -1);
    } else if (IsHead()) {
      out = RenderHead(Framing::kNone, declared_length_);
    } else if (declared_length_ >= 0) {
      out = RenderHead(Framing::kLength, declared_length_);
    } else {
      // The final size is unknown at this point, so the body's end must be marked by a last chunk
      // or by closing.
      out = RenderHead(options_.http11 ? Framing::kChunked : Framing::kUntilClose, -1);
    }
  }
  AppendBody(out, buffer_);
  buffer_.clear();
  Send(out);
}

// Call it once, after the last Write: it adds the closing chunk each time it runs on a chunked
// response.
bool ConnResponseWriter::Finish() {
  // An abandoned response has sent all it will; the connection closes without its end.
  if (abandoned_) return false;
  if (status_ == 0) WriteHeader(200);
  std::string out;
  if (!head_sent_) {
    if (!BodyAllowed()) {
      out = RenderHead(Framing::kNone, -1);
    } else if (IsHead()) {
      // A HEAD handler that wrote 120 bytes gets Content-Length 120. One that wrote none gets no
      // length, since zero may only mean that it skipped the body.
      int64_t length = declared_length_ >= 0 ? declared_length_ : (accepted_ > 0 ? accepted_ : -1);
      out = RenderHead(Framing::kNone, length);
    } else {
      // With no head sent, the whole body is still in buffer_, so accepted_ is its exact size.
      out = RenderHead(Framing::kLength, declared_length_ >= 0 ? declared_length_ : accepted_);
    }
  }
  AppendBody(out, buffer_);
  buffer_.clear();
  if (framing_ == Framing::kChunked) out += "0\r\n\r\n";
  // A body shorter than its declared length leaves the client waiting for the rest.
  if (framing_ == Framing::kLength && declared_length_ >= 0 && accepted_ < declared_length_) {
    close_ = true;
  }
  Send(out);
  return !close_ && !error_;
}

}  // namespace tapwise::http
