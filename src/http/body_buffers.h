// Large request-body buffers kept for the next request. A body of hundreds of kilobytes
// read into a fresh allocation costs a page fault for every 4 KiB of it (and the kernel's
// zeroing of each page); one read into a buffer a request used before touches pages that
// are already there.
//
// Bounded: at most `max_buffers` kept, none larger than `max_buffer_bytes`; a body smaller
// than `min_bytes` is read as before. Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace tapwise::http {

class BodyBuffers {
 public:
  struct Limits {
    size_t min_bytes = size_t{64} << 10;
    size_t max_buffer_bytes = size_t{16} << 20;
    size_t max_buffers = 8;
  };

  BodyBuffers() = default;
  explicit BodyBuffers(Limits limits) : limits_(limits) {}
  BodyBuffers(const BodyBuffers&) = delete;
  BodyBuffers& operator=(const BodyBuffers&) = delete;

  // An empty string with room for `bytes`: the smallest kept buffer that has it, or a new
  // one. A body below min_bytes gets an empty string with no room set aside.
  std::string Take(size_t bytes);
  // Keeps the buffer, emptied, when it is worth keeping and there is room; frees it otherwise.
  void Give(std::string buffer);

  size_t kept() const;

 private:
  const Limits limits_;
  mutable std::mutex mu_;
  std::vector<std::string> kept_;  // guarded by mu_
};

}  // namespace tapwise::http
