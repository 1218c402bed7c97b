#include "upstream/client.h"

#include <charconv>
#include <cstring>

#include "base/ascii.h"
#include "base/gzip.h"
#include "upstream/transfer.h"
#include "upstream/url.h"

namespace tapwise::upstream {
namespace {

// The body of a response, reading from its transfer.
class TransferBody final : public base::Reader {
 public:
  explicit TransferBody(std::unique_ptr<internal::Transfer> transfer)
      : transfer_(std::move(transfer)) {}
  // Ends the exchange even when the caller drops the body without Close. After a Close this is a
  // second Finish on the same transfer, so Finish has to tolerate repeats.
  ~TransferBody() override { transfer_->Finish(); }

  base::Result<size_t> Read(char* buf, size_t n) override { return transfer_->ReadBody(buf, n); }
  base::Status Close() override {
    transfer_->Finish();
    return {};
  }

 private:
  std::unique_ptr<internal::Transfer> transfer_;
};

// Bytes already taken from a source, then the rest of the source.
class PrefixedReader final : public base::Reader {
 public:
  PrefixedReader(std::string prefix, std::unique_ptr<base::Reader> source)
      : prefix_(std::move(prefix)), source_(std::move(source)) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ < prefix_.size()) {
      // Hands out only prefix bytes, even when n has room for more, so bytes already held are not
      // delayed by a wait on the source. A 10-byte prefix read with n = 4 gives 4, 4 and 2 bytes;
      // the next call goes to source_.
      size_t count = std::min(n, prefix_.size() - pos_);
      std::memcpy(buf, prefix_.data() + pos_, count);
      pos_ += count;
      return count;
    }
    return source_->Read(buf, n);
  }
  base::Status Close() override { return source_->Close(); }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  std::unique_ptr<base::Reader> source_;
};

// Decodes a gzip body on demand. The decoder starts at the first read, not when the head
// arrives, so a streamed answer is not waited for; an empty body reads as empty.
class LazyGunzipBody final : public base::Reader {
 public:
  explicit LazyGunzipBody(std::unique_ptr<base::Reader> raw) : raw_(std::move(raw)) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!decoder_) {
      if (auto started = Start(); !started) return std::unexpected(started.error());
      // Start succeeded without a decoder, which means the raw body ended before its first byte.
      if (!decoder_) return 0;
    }
    return decoder_->Read(buf, n);
  }
  base::Status Close() override {
    if (decoder_) return decoder_->Close();
    // raw_ is null once Start has moved it into the decoder's source.
    return raw_ ? raw_->Close() : base::Status();
  }

 private:
  base::Status Start() {
    char first[4096];
    auto n = raw_->Read(first, sizeof first);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    // The string copies the bytes because the stack buffer ends with this call, while the decoder
    // goes on reading from the source.
    auto source = std::make_unique<PrefixedReader>(std::string(first, *n), std::move(raw_));
    auto decoder = base::GzipReader::Open(std::move(source));
    if (!decoder) return std::unexpected(decoder.error());
    decoder_ = std::move(*decoder);
    return {};
  }

  std::unique_ptr<base::Reader> raw_;
  std::unique_ptr<base::GzipReader> decoder_;
};

// The declared length: one decimal value (repeats must agree), -1 when absent or unusable.
// A chunked body declares none; its framing headers are dropped.
int64_t TakeContentLength(http::Headers& headers) {
  if (headers.Has("Transfer-Encoding")) {
    headers.Del("Transfer-Encoding");
    headers.Del("Content-Length");
    return -1;
  }
  const auto* values = headers.Values("Content-Length");
  if (!values || values->empty()) return -1;
  int64_t length = -1;
  for (const std::string& value : *values) {
    int64_t parsed = -1;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    // The whole value must be digits, so "12, 12" fails at the comma and an overflowing number
    // fails through ec. The sign test also catches "-0", which parses to 0 and would pass the
    // range check.
    if (ec != std::errc() || end != value.data() + value.size() || value.empty() || parsed < 0 ||
        value[0] == '+' || value[0] == '-') {
      return -1;
    }
    if (length != -1 && parsed != length) return -1;
    length = parsed;
  }
  return length;
}

}  // namespace

Client::Client(std::chrono::nanoseconds timeout) : timeout_(timeout) {
  internal::EnsureCurlInitialized();
}

base::Result<ClientResponse> Client::Do(ClientRequest request) const {
  auto url = ParseUrl(request.url);
  if (!url) return std::unexpected(url.error());
  if (request.method.empty()) request.method = "GET";

  bool gzip = request.transparent_gzip && request.headers.Get("Accept-Encoding").empty() &&
              request.method != "HEAD" && request.headers.Get("Range").empty();
  internal::TransferOptions options;
  options.method = std::move(request.method);
  options.origin = url->scheme + "://" + url->host;
  options.url = std::move(request.url);
  options.headers = std::move(request.headers);
  options.body = std::move(request.body);
  options.shared_body = std::move(request.shared_body);
  options.ask_gzip = gzip;
  options.context = std::move(request.context);
  options.timeout = timeout_;

  auto transfer = std::make_unique<internal::Transfer>(std::move(options));
  if (auto head = transfer->AwaitHead(); !head) return std::unexpected(head.error());

  ClientResponse response;
  response.status = transfer->status();
  response.headers = std::move(transfer->headers());
  response.content_length = TakeContentLength(response.headers);
  response.body = std::make_unique<TransferBody>(std::move(transfer));
  if (gzip && base::EqualFoldASCII(response.headers.Get("Content-Encoding"), "gzip")) {
    response.headers.Del("Content-Encoding");
    response.headers.Del("Content-Length");
    response.content_length = -1;
    response.body = std::make_unique<LazyGunzipBody>(std::move(response.body));
  }
  return response;
}

}  // namespace tapwise::upstream
