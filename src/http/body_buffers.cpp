#include "http/body_buffers.h"

#include <algorithm>

namespace tapwise::http {

std::string BodyBuffers::Take(size_t bytes) {
  std::string buffer;
  if (bytes < limits_.min_bytes) return buffer;
  {
    std::lock_guard lock(mu_);
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->capacity() >= bytes && (best == kept_.end() || it->capacity() < best->capacity())) {
        best = it;
      }
    }
    if (best != kept_.end()) {
      buffer = std::move(*best);
      kept_.erase(best);
      return buffer;
    }
  }
  buffer.reserve(bytes);
  return buffer;
}

void BodyBuffers::Give(std::string buffer) {
  if (buffer.capacity() < limits_.min_bytes || buffer.capacity() > limits_.max_buffer_bytes) return;
  buffer.clear();
  std::lock_guard lock(mu_);
  if (kept_.size() < limits_.max_buffers) {
    kept_.push_back(std::move(buffer));
    return;
  }
  // Full: the smallest kept buffer makes room for a larger one.
  auto smallest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
    return a.capacity() < b.capacity();
  });
  if (smallest->capacity() < buffer.capacity()) *smallest = std::move(buffer);
}

size_t BodyBuffers::kept() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

}  // namespace tapwise::http
