// A connected TCP socket in non-blocking mode, used with blocking calls that take deadlines.
// Every wait is a poll bounded by the remaining time, so no call waits past its deadline.
// Shutdown() may be called from another thread to wake a thread blocked in a wait; the
// descriptor itself is closed only by the destructor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tapwise::http {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The deadline that never comes.
inline Deadline NoDeadline() { return Deadline::max(); }
// Now plus a time-out in nanoseconds; a time-out of zero or less means no deadline.
Deadline DeadlineAfter(int64_t timeout_ns);

// The error message of a wait that reached its deadline.
inline constexpr std::string_view kTimeoutMessage = "i/o timeout";

class Socket {
 public:
  // Takes ownership of fd and switches it to non-blocking mode.
  explicit Socket(int fd);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }

  // Reads up to n bytes, waiting until the deadline. 0 means the peer closed its side.
  base::Result<size_t> ReadSome(char* buf, size_t n, Deadline deadline);
  // Waits until bytes (or the end of the stream) can be read. False on the deadline or an
  // error.
  bool WaitReadable(Deadline deadline);
  // Writes all of data. stall_timeout_ns bounds each wait while no byte can be written (0
  // or less: no bound), so a peer that keeps reading is never cut off.
  base::Status WriteAll(std::string_view data, int64_t stall_timeout_ns);
  // Non-blocking check whether bytes wait to be read.
  bool HasInput() const;
  // Non-blocking check whether the peer hung up or the socket failed.
  bool PeerHungUp() const;

  // Ends both directions (wakes a thread waiting on the socket), or only the writing side.
  void Shutdown();
  void ShutdownWrite();
  // Reads and discards what the peer still sends, until it closes or the deadline, so that
  // closing does not reset a reply that the peer has not read yet.
  void Drain(Deadline deadline);

 private:
  int fd_;
};

// strerror's text with a lower-case first letter: "address already in use".
std::string ErrnoText(int err);

// "a.b.c.d:port" or "[v6]:port" of a socket address.
std::string FormatSocketAddress(const void* sockaddr, size_t len);

}  // namespace tapwise::http
