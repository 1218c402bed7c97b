#include "base/line_reader.h"

#include <algorithm>
#include <cstring>

namespace tapwise::base {
namespace {

// The line without the carriage return before its line feed; `ending` says what ended it.
std::string_view DropCR(std::string_view line, bool has_lf, std::string_view& ending) {
  const bool cr = !line.empty() && line.back() == '\r';
  if (cr) line.remove_suffix(1);
  ending = !has_lf ? (cr ? "\r" : "") : (cr ? "\r\n" : "\n");
  return line;
}

}  // namespace

LineReader::LineReader(Reader& source, size_t limit, size_t initial_buffer)
    : source_(source),
      limit_(std::max<size_t>(limit, 1)),
      initial_buffer_(std::max<size_t>(initial_buffer, 1)) {}

Result<std::optional<std::string_view>> LineReader::Next() {
  for (;;) {
    if (error_) return std::unexpected(*error_);
    const size_t pending = end_ - start_;
    const char* from = buf_.get() + start_;
    const void* lf =
        pending > scanned_ ? std::memchr(from + scanned_, '\n', pending - scanned_) : nullptr;
    if (lf) {
      const size_t length = static_cast<const char*>(lf) - from;
      if (length + 1 > limit_) {
        error_ = Error("bufio.Scanner: token too long");
        too_long_ = true;
        continue;
      }
      std::string_view line(from, length);
      start_ += length + 1;
      scanned_ = 0;
      return DropCR(line, true, ending_);
    }
    scanned_ = pending;
    // Without its line feed the line already takes `pending` bytes; with it, one more.
    if (pending >= limit_) {
      error_ = Error("bufio.Scanner: token too long");
      too_long_ = true;
      continue;
    }
    if (eof_) {
      if (pending == 0) return std::optional<std::string_view>();
      std::string_view line(from, pending);
      start_ = end_;
      scanned_ = 0;
      return DropCR(line, false, ending_);
    }
    if (auto filled = Fill(); !filled) error_ = filled.error();
  }
}

Status LineReader::Fill() {
  // Move the unfinished line to the front when the buffer is full or mostly consumed, then
  // make room: the buffer never needs more than `limit_` bytes, since a longer pending line
  // is an error.
  if (start_ > 0 && (end_ == capacity_ || start_ > capacity_ / 2)) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == capacity_) {
    const size_t grown = std::min(limit_, std::max(initial_buffer_, capacity_ * 2));
    std::unique_ptr<char[]> bigger(new char[grown]);
    if (end_ > start_) std::memcpy(bigger.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    buf_ = std::move(bigger);
    capacity_ = grown;
  }
  auto n = source_.Read(buf_.get() + end_, capacity_ - end_);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) {
    eof_ = true;
  } else {
    end_ += *n;
  }
  return {};
}

}  // namespace tapwise::base
