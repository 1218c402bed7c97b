// Pull streams: bodies travel as Readers that the consumer reads on demand and closes.
#pragma once

#include <cstddef>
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

// Reads a stream to its end. On a read error the bytes read so far are kept in *partial
// when it is given.
Result<std::string> ReadAll(Reader& reader, std::string* partial = nullptr);

}  // namespace tapwise::base
