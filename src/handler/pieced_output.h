// A response body written in pieces of about 256 KiB as it is produced, so that memory does
// not grow with it. Nothing is sent before the first piece: until then the handler may still
// answer with an error instead.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/request.h"

namespace tapwise::handler {

class PiecedOutput {
 public:
  // `head` sets the response headers, and `opening` starts the body; both at the first
  // Append or Finish.
  PiecedOutput(http::ResponseWriter& w, std::function<void(http::Headers&)> head,
               std::string opening)
      : w_(w), head_(std::move(head)), opening_(std::move(opening)) {}

  void Append(std::string_view text) {
    Start();
    pending_ += text;
    if (pending_.size() >= kPiece) Send();
  }

  void Finish(std::string_view closing) {
    Append(closing);
    Send();
  }

  bool started() const { return started_; }

 private:
  static constexpr size_t kPiece = 256 << 10;

  void Start() {
    if (started_) return;
    started_ = true;
    head_(w_.Header());
    pending_ = std::move(opening_);
  }
  void Send() {
    if (!pending_.empty()) (void)w_.Write(pending_);
    pending_.clear();
  }

  http::ResponseWriter& w_;
  std::function<void(http::Headers&)> head_;
  std::string opening_;
  std::string pending_;
  bool started_ = false;
};

}  // namespace tapwise::handler
