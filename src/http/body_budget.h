// The budget for request bodies held in memory at once, across every connection. A body
// takes its share before (or, for a body of unknown length, while) it is read and gives it
// back when the last holder of its buffer lets it go, so bodies kept by a record for a
// while still count.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "http/body_buffers.h"

namespace tapwise::http {

// Thread-safe.
class BodyBudget {
 public:
  explicit BodyBudget(int64_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `bytes` when they fit beside what is held; false (and nothing taken) otherwise.
  bool TryTake(int64_t bytes);
  void Give(int64_t bytes);

  int64_t limit() const { return limit_; }
  int64_t held() const { return held_.load(); }

 private:
  const int64_t limit_;
  std::atomic<int64_t> held_{0};
};

// Owns `bytes` taken from the budget (none when `budget` is null) and wraps a body into a
// shared buffer that gives them back once the buffer is released, and the buffer itself to
// `buffers` when set.
std::shared_ptr<const std::string> ShareBody(std::string body,
                                             const std::shared_ptr<BodyBudget>& budget,
                                             int64_t taken,
                                             const std::shared_ptr<BodyBuffers>& buffers = nullptr);

}  // namespace tapwise::http
