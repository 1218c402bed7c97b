// Pull streams: bodies travel as Readers that the consumer reads on demand and closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tapwise::base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf. 0 means the end of the stream; an error is final.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Releases what the stream holds (a connection, a decoder). Safe to call twice.
  virtual Status Close() { return {}; }
};

// A Reader over bytes held in memory.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A Reader over bytes shared with others, read in place.
class SharedStringReader final : public Reader {
 public:
  explicit SharedStringReader(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::shared_ptr<const std::string> data_;
  size_t pos_ = 0;
};

// Reads a stream to its end. On a read error the bytes read so far are kept in *partial
// when it is given.
Result<std::string> ReadAll(Reader& reader, std::string* partial = nullptr);

// A stream read whole under a size limit.
struct BoundedRead {
  std::string data;
  bool too_large = false;  // the stream holds more than the limit; data is then empty
};

// Reads a stream to its end, holding at most `limit` bytes; a longer stream stops the read
// at once with too_large set. `expected` (the declared length, -1 when unknown) sizes the
// buffer in one step; past 64 MiB of unknown length the buffer is sized to the limit, so
// growing never needs two large buffers at once. Read errors are returned as they are.
Result<BoundedRead> ReadAllBounded(Reader& reader, size_t limit, int64_t expected = -1);

}  // namespace tapwise::base
