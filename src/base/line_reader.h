// Splits a stream into lines, with a limit on the length of one line.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/reader.h"

namespace tapwise::base {

// Reads lines from a Reader it borrows (the reader must outlive it). A line ends at a line
// feed; the line feed and one carriage return just before it are not part of the line; the
// last line needs no line feed. A line whose bytes together with its line feed exceed
// `limit` fails with "bufio.Scanner: token too long" (a last line without a line feed
// counts as if it had one). A read error of the reader is returned as it is. Errors are
// final: every later call returns the same error.
//
// The buffer starts small and grows up to the limit only as long lines need it; it is
// reused between lines. Not thread-safe.
class LineReader {
 public:
  static constexpr size_t kDefaultLimit = 64 * 1024;

  static constexpr size_t kDefaultInitialBuffer = 16 * 1024;

  explicit LineReader(Reader& source, size_t limit = kDefaultLimit,
                      size_t initial_buffer = kDefaultInitialBuffer);

  // The next line, or nullopt at the end of the stream. The view stays valid until the
  // next call.
  Result<std::optional<std::string_view>> Next();

  // Whether reading stopped at a line over the limit (rather than a read error).
  bool too_long() const { return too_long_; }
  // How the line Next returned last ended: "\n", "\r\n", or for a last line without a line
  // feed "" (or "\r" when it ended in one).
  std::string_view ending() const { return ending_; }

 private:
  Status Fill();

  Reader& source_;
  size_t limit_;
  size_t initial_buffer_;
  std::unique_ptr<char[]> buf_;  // left uninitialised: only bytes read are looked at
  size_t capacity_ = 0;
  size_t start_ = 0;    // first unread byte
  size_t end_ = 0;      // one past the last byte read
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool eof_ = false;
  bool too_long_ = false;
  std::string_view ending_;
  std::optional<Error> error_;
};

}  // namespace tapwise::base
