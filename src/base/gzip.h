// gzip (RFC 1952) decoding as a pull stream, and compression for tests and fakes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/reader.h"

namespace tapwise::base {

// Decompresses a gzip stream read from a source. Several members in a row read as one
// continuous stream; each member's CRC-32 and length are checked at its end (a mismatch is
// the read error "gzip: invalid checksum"). A stream that ends inside a member is the read
// error "unexpected EOF", never a clean end. A corrupt deflate stream is a read error
// starting with "flate: ". Errors are final. Not thread-safe.
class GzipReader final : public Reader {
 public:
  // Takes ownership of the source and reads the first member's header at once: a source
  // that does not start with a gzip header fails with "gzip: invalid header", an empty
  // or short one with "EOF" or "unexpected EOF", a read error of the source as it is.
  // On failure the source has been closed (its own Close result is dropped).
  static Result<std::unique_ptr<GzipReader>> Open(std::unique_ptr<Reader> source);

  // Like Open over a source the caller keeps; the source must outlive the reader, and
  // Close() then ends only the decoder and leaves the source open.
  static Result<std::unique_ptr<GzipReader>> OpenBorrowed(Reader& source);

  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;

  // Ends the decoder, then closes an owned source and returns the source's result (an
  // owned source's Close is called once; later calls return success).
  Status Close() override;

 private:
  struct State;
  GzipReader(std::unique_ptr<Reader> owned, Reader& source);
  Status Start();

  std::unique_ptr<Reader> owned_;
  Reader* source_;
  std::unique_ptr<State> state_;
  bool closed_ = false;
};

// Compresses bytes as one gzip member.
Result<std::string> GzipCompress(std::string_view data);

}  // namespace tapwise::base
