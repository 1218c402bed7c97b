// A Reader over fuzz input that hands its bytes out in pieces of varying size, the way a
// network body arrives, so that line splitting across reads is exercised.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/reader.h"

namespace tapwise::fuzz {

class PieceReader : public base::Reader {
 public:
  // `sizes` picks the piece lengths in turn (each 1 to 256 bytes); empty: one piece.
  PieceReader(std::string data, std::string sizes)
      : data_(std::move(data)), sizes_(std::move(sizes)) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= data_.size() || n == 0) return 0;
    size_t piece = data_.size() - pos_;
    if (!sizes_.empty()) {
      piece = static_cast<unsigned char>(sizes_[turn_++ % sizes_.size()]) + 1;
    }
    piece = std::min({piece, n, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, piece);
    pos_ += piece;
    return piece;
  }
  base::Status Close() override { return {}; }

 private:
  std::string data_;
  std::string sizes_;
  size_t pos_ = 0;
  size_t turn_ = 0;
};

// Splits fuzz input into the piece sizes (up to the first 0xff byte, at most 16 bytes) and
// the body (the rest).
inline void SplitInput(std::string_view input, std::string* sizes, std::string* body) {
  size_t mark = input.substr(0, 17).find('\xff');
  if (mark == std::string_view::npos) {
    sizes->clear();
    *body = std::string(input);
    return;
  }
  *sizes = std::string(input.substr(0, mark));
  *body = std::string(input.substr(mark + 1));
}

}  // namespace tapwise::fuzz
