#include "http/connection.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <exception>
#include <utility>

#include "base/logger.h"
#include "http/api_error.h"
#include "http/error_reply.h"
#include "http/framing.h"
#include "http/overload.h"
#include "http/request_target.h"
#include "http/response_writer.h"

namespace tapwise::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Beast's synchronous read calls over our socket; every read waits until the deadline.
class Connection::Stream {
 public:
  explicit Stream(Socket& socket) : socket_(socket) {}
  void set_deadline(Deadline deadline) { deadline_ = deadline; }
  // Sees the bytes of each request head on their way to the parser.
  HeadScanner& head() { return head_; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = socket_.ReadSome(static_cast<char*>(b.data()), b.size(), deadline_);
      if (!n) {
        ec = n.error().message() == kTimeoutMessage ? asio::error::timed_out
                                                    : asio::error::connection_reset;
        return 0;
      }
      if (*n == 0) ec = asio::error::eof;
      head_.Feed(std::string_view(static_cast<const char*>(b.data()), *n));
      return *n;
    }
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Socket& socket_;
  Deadline deadline_ = NoDeadline();
  HeadScanner head_;
};

namespace {

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// Beast reads as much as the buffer has room for (at least 512 bytes): room for 64 KiB lets
// a large request body arrive in a few reads instead of one system call per 512 bytes.
constexpr size_t kReadBufferBytes = 64 * 1024;

// The answer to a request that could not be read; 0 when the connection just ends (the
// client left, a time-out passed).
int StatusForReadError(const boost::system::error_code& ec) {
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == asio::error::timed_out || ec == asio::error::connection_reset ||
      ec == asio::error::eof) {
    return 0;
  }
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  return 400;
}

// 0 when the head may be served, else the status to refuse it with. An HTTP/1.1 request
// must carry a Host field, whatever the form of its target (RFC 9112, section 3.2).
int HeadStatus(const RequestParser& parser, const HeadScanner& head) {
  if (head.folded()) return 400;
  if (parser.get().version() >= 11 && parser.get().find(bhttp::field::host) == parser.get().end()) {
    return 400;
  }
  HeaderFields fields;
  for (const auto& field : parser.get()) {
    fields.emplace_back(std::string_view(field.name_string().data(), field.name_string().size()),
                        std::string_view(field.value().data(), field.value().size()));
  }
  return FramingStatus(fields);
}

bool ExpectsContinue(const RequestParser& parser) {
  const auto& msg = parser.get();
  return msg.version() >= 11 && !parser.is_done() &&
         beast::iequals(msg[bhttp::field::expect], "100-continue");
}

}  // namespace

Connection::Connection(int fd, std::string remote_address, const ServerOptions& options,
                       const std::atomic<bool>& shutting_down)
    : socket_(std::make_shared<Socket>(fd)),
      remote_address_(std::move(remote_address)),
      options_(options),
      shutting_down_(shutting_down) {}

bool Connection::SetIdle(bool idle) {
  std::lock_guard lock(mu_);
  if (idle && !idle_) idle_since_ = Clock::now();
  idle_ = idle;
  return !shutting_down_.load();
}

void Connection::SetContext(ContextPtr context) {
  std::lock_guard lock(mu_);
  context_ = std::move(context);
}

bool Connection::CloseIfIdle() {
  std::lock_guard lock(mu_);
  if (!idle_ || !socket_) return false;
  socket_->Shutdown();
  return true;
}

bool Connection::ShedIfIdle() {
  std::lock_guard lock(mu_);
  if (!idle_ || !socket_ || socket_->HasInput()) return false;
  socket_->Shutdown();
  return true;
}

Clock::time_point Connection::IdleSince() {
  std::lock_guard lock(mu_);
  return idle_ && socket_ ? idle_since_ : Clock::time_point::max();
}

void Connection::Refuse(std::string_view message) {
  std::lock_guard lock(mu_);
  if (socket_) AnswerOverloaded(socket_->fd(), message);
}

void Connection::ForceClose() {
  std::lock_guard lock(mu_);
  if (context_) context_->Cancel();
  if (socket_) socket_->Shutdown();
}

void Connection::Serve(const Handler& handler) {
  try {
    beast::flat_buffer buffer;
    buffer.reserve(kReadBufferBytes);
    Stream stream(*socket_);
    // The first request's read time-out runs from the accept; later ones from their first
    // byte, after an idle wait of their own.
    Deadline read_deadline = DeadlineAfter(options_.read_timeout_ns);
    int64_t idle_ns =
        options_.idle_timeout_ns > 0 ? options_.idle_timeout_ns : options_.read_timeout_ns;
    for (bool first = true;; first = false) {
      if (buffer.size() == 0) {
        if (!SetIdle(true)) break;
        bool readable = socket_->WaitReadable(first ? read_deadline : DeadlineAfter(idle_ns));
        if (!SetIdle(false) || !readable) break;
      } else if (!SetIdle(false)) {
        break;
      }
      if (!first) read_deadline = DeadlineAfter(options_.read_timeout_ns);
      if (!ServeOne(handler, buffer, stream, read_deadline)) break;
    }
  } catch (const std::exception& e) {
    base::Logger::Standard().Log("http: connection from " + remote_address_ +
                                 " failed: " + e.what());
  }
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(mu_);
    socket = std::move(socket_);
    idle_ = true;
  }
  socket->ShutdownWrite();
}

bool Connection::Reject(int status) {
  if (status == 0) return false;
  ConnResponseWriter writer(*socket_, {"GET", true, false, options_.write_timeout_ns, nullptr});
  if (status == 503) {
    const BodyBudget& budget = *options_.body_budget;
    base::Logger::Standard().Log("❌ Request body refused (503): " + std::to_string(budget.held()) +
                                 " of " + std::to_string(budget.limit()) +
                                 " bytes of request bodies in flight");
    writer.Header().Set("Retry-After", "1");
    WriteAPIError(writer, 503, "overloaded_error",
                  "Too many request bodies in flight; retry shortly");
  } else if (status == 413) {
    WriteJSONError(writer, "Request body too large", 413);
  } else if (status == 501) {
    WritePlainTextError(writer, "501 Not Implemented", 501);
  } else if (status == 403) {
    WriteJSONError(writer, "Origin not allowed", 403);
  } else if (status == 431) {
    WritePlainTextError(writer, "431 Request Header Fields Too Large", 431);
  } else {
    WritePlainTextError(writer, "400 Bad Request", 400);
  }
  writer.Finish();
  // Let the client read the answer before the close: a close with unread input resets it.
  socket_->ShutdownWrite();
  socket_->Drain(DeadlineAfter(500'000'000));
  return false;
}

template <class Buffer>
bool Connection::ServeOne(const Handler& handler, Buffer& buffer, Stream& stream,
                          Deadline read_deadline) {
  RequestParser parser;
  parser.header_limit(static_cast<std::uint32_t>(options_.max_header_bytes));
  parser.body_limit(static_cast<std::uint64_t>(options_.max_body_bytes));
  stream.set_deadline(read_deadline);
  stream.head().Reset();
  auto pending = buffer.data();
  stream.head().Feed(std::string_view(static_cast<const char*>(pending.data()), pending.size()));
  boost::system::error_code ec;
  bhttp::read_header(stream, buffer, parser, ec);
  if (ec) return Reject(StatusForReadError(ec));
  if (int status = HeadStatus(parser, stream.head()); status != 0) return Reject(status);
  // The body's share of the budget: its declared length at once, or chunk by chunk.
  const std::shared_ptr<BodyBudget>& budget = options_.body_budget;
  int64_t taken = 0;
  bool over_budget = false;
  struct GiveBack {
    const std::shared_ptr<BodyBudget>& budget;
    int64_t& taken;
    ~GiveBack() {
      if (budget && taken > 0) budget->Give(taken);
    }
  } give_back{budget, taken};
  // A body larger than the whole budget can never fit: 413, not a 503 the client would retry.
  bool never_fits = false;
  auto on_chunk = [&](std::uint64_t size, beast::string_view, boost::system::error_code& chunk_ec) {
    if (!budget || size == 0) return;
    if (size > static_cast<std::uint64_t>(budget->limit() - taken)) {
      never_fits = true;
      chunk_ec = asio::error::no_buffer_space;
      return;
    }
    if (!budget->TryTake(static_cast<int64_t>(size))) {
      over_budget = true;
      chunk_ec = asio::error::no_buffer_space;
      return;
    }
    taken += static_cast<int64_t>(size);
  };
  if (options_.body_buffers && !parser.is_done()) {
    // Read into a buffer an earlier request used: its pages are already in place.
    auto length = parser.content_length();
    if (length && *length <= options_.max_body_bytes) {
      parser.get().body() = options_.body_buffers->Take(static_cast<size_t>(*length));
    }
  }
  if (budget && !parser.is_done()) {
    auto length = parser.content_length();
    if (length && *length > options_.max_body_bytes) {
      // Beast refuses it as too large; nothing is held.
    } else if (length) {
      if (*length > static_cast<std::uint64_t>(budget->limit())) return Reject(413);
      if (!budget->TryTake(static_cast<int64_t>(*length))) return Reject(503);
      taken = static_cast<int64_t>(*length);
    } else {
      parser.on_chunk_header(on_chunk);
    }
  }
  if (ExpectsContinue(parser)) {
    if (!socket_->WriteAll("HTTP/1.1 100 Continue\r\n\r\n", options_.write_timeout_ns)) {
      return false;
    }
  }
  if (!parser.is_done()) bhttp::read(stream, buffer, parser, ec);
  if (never_fits || over_budget || ec) {
    // The share goes back before the answer, whose wait for the client may take a while.
    if (budget && taken > 0) budget->Give(std::exchange(taken, 0));
    return Reject(never_fits ? 413 : over_budget ? 503 : StatusForReadError(ec));
  }

  auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  if (!ParseRequestTarget(std::string_view(msg.target().data(), msg.target().size()), req)) {
    return Reject(400);
  }
  for (const auto& field : msg) {
    req.headers.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                    std::string(field.value()));
  }
  // An absolute-form target names the host itself, and that is the one every check sees.
  if (auto authority = AbsoluteFormAuthority(req.target); authority) {
    if (authority->empty()) return Reject(400);
    req.headers.Set("Host", std::string(*authority));
  }
  auto declared = parser.content_length();
  req.content_length = declared ? static_cast<int64_t>(*declared) : (parser.chunked() ? -1 : 0);
  // The body buffer is shared from here on; its budget share goes with it.
  req.body = ShareBody(std::move(msg.body()), budget, taken, options_.body_buffers);
  taken = 0;
  req.remote_address = remote_address_;
  req.context = std::make_shared<Context>();
  std::shared_ptr<Socket> socket = socket_;
  req.context->SetProbe([socket] { return socket->PeerHungUp(); });
  SetContext(req.context);

  ConnResponseWriter writer(*socket_, {req.method, msg.version() >= 11, msg.keep_alive(),
                                       options_.write_timeout_ns, &shutting_down_});
  bool reuse = false;
  try {
    handler(writer, req);
    reuse = writer.Finish();
  } catch (const std::exception& e) {
    base::Logger::Standard().Log("http: panic serving " + remote_address_ + ": " + e.what());
  } catch (...) {
    base::Logger::Standard().Log("http: panic serving " + remote_address_);
  }
  // The request is over: whatever still holds its context sees it cancelled.
  req.context->Cancel();
  req.context->SetProbe(nullptr);
  SetContext(nullptr);
  return reuse && !shutting_down_.load();
}

}  // namespace tapwise::http
