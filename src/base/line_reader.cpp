#include "base/line_reader.h"

#include <algorithm>
#include <cstring>

namespace tapwise::base {
namespace {

constexpr size_t kInitialBuffer = 16 * 1024;

std::string_view DropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineReader::LineReader(Reader& source, size_t limit)
    : source_(source), limit_(std::max<size_t>(limit, 1)) {}

Result<std::optional<std::string_view>> LineReader::Next() {
  for (;;) {
    if (error_) return std::unexpected(*error_);
    const size_t pending = end_ - start_;
    const char* from = buf_.data() + start_;
    if (const void* lf = std::memchr(from + scanned_, '\n', pending - scanned_)) {
      const size_t length = static_cast<const char*>(lf) - from;
      if (length + 1 > limit_) {
        error_ = Error("bufio.Scanner: token too long");
        continue;
      }
      std::string_view line(from, length);
      start_ += length + 1;
      scanned_ = 0;
      return DropCR(line);
    }
    scanned_ = pending;
    // Without its line feed the line already takes `pending` bytes; with it, one more.
    if (pending >= limit_) {
      error_ = Error("bufio.Scanner: token too long");
      continue;
    }
    if (eof_) {
      if (pending == 0) return std::optional<std::string_view>();
      std::string_view line(from, pending);
      start_ = end_;
      scanned_ = 0;
      return DropCR(line);
    }
    if (auto filled = Fill(); !filled) error_ = filled.error();
  }
}

Status LineReader::Fill() {
  // Move the unfinished line to the front, then make room: the buffer never needs to hold
  // more than `limit_` bytes, since a longer pending line is an error.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) {
    size_t grown = std::min(limit_, std::max(kInitialBuffer, buf_.size() * 2));
    buf_.resize(grown);
  }
  auto n = source_.Read(buf_.data() + end_, buf_.size() - end_);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) {
    eof_ = true;
  } else {
    end_ += *n;
  }
  return {};
}

}  // namespace tapwise::base
