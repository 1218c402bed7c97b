// The checks a request head must pass before its body is read, beyond what the parser
// enforces: only a single, final "chunked" transfer coding, one Host, one Origin.
//
//   Transfer-Encoding other than exactly "chunked"
//     (every Transfer-Encoding header counted as one list)   501, or 400 when "chunked"
//                                                            is not the last coding
//   Transfer-Encoding together with Content-Length           400
//   more than one Host                                       400
//   more than one Origin                                     403
//
// The checks that rest on the raw bytes of the head (obsolete line folding) are done by the
// parser's input: see HeadScanner.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace tapwise::http {

using HeaderFields = std::vector<std::pair<std::string_view, std::string_view>>;

// 0 when the head may be served, else the status to refuse it with.
int FramingStatus(const HeaderFields& fields);

// Watches the bytes of a request head as they arrive and notices obsolete line folding: a
// header line that begins with a blank. Fed from the first byte of a request until the
// blank line that ends its head.
class HeadScanner {
 public:
  // Starts over for a new request.
  void Reset();
  // Takes the next bytes; returns how many belonged to the head (all of them until the
  // head ended).
  size_t Feed(std::string_view bytes);
  bool done() const { return state_ == kDone; }
  bool folded() const { return folded_; }

 private:
  enum State { kLine, kCR, kLineStart, kBlankCR, kDone };
  State state_ = kLine;
  bool folded_ = false;
};

}  // namespace tapwise::http
