/*
 * Gives a non-blocking descriptor blocking calls with deadlines. Reads and writes try the system
 * call first and go to WaitFor only when it reports that it would block, so data already there is
 * returned even after the deadline has passed. WaitFor polls and the caller then retries, which is
 * where a socket error found by the poll gets its message. The remaining methods probe or shut
 * down the same descriptor without waiting, apart from Drain, which loops over ReadSome.
 */
#include "http/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tapwise::http {
namespace {

// Milliseconds for poll until the deadline, rounded up so that a wait never ends early;
// -1 waits without limit.
int PollTimeout(Deadline deadline) {
  if (deadline == NoDeadline()) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // With 200 microseconds left this gives 1, where truncation would give 0 and make WaitFor spin
  // until the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap keeps the count within int. A longer wait is made of several polls, as WaitFor checks
  // the clock after each one that times out.
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// Waits for events on fd. 1 when ready, 0 on the deadline, -1 on a poll error.
int WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int timeout = PollTimeout(deadline);
    int r = ::poll(&p, 1, timeout);
    // Errors and hang-ups count as ready too, even though they were not asked for in events.
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return -1;
    if (r == 0 && Clock::now() >= deadline) return 0;
  }
}

}  // namespace

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

Deadline DeadlineAfter(int64_t timeout_ns) {
  if (timeout_ns <= 0) return NoDeadline();
  return Clock::now() + std::chrono::nanoseconds(timeout_ns);
}

Socket::Socket(int fd) : fd_(fd) {
  int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// n should be above zero, as a zero-length recv may also return 0 and look like the end of the
// stream.
base::Result<size_t> Socket::ReadSome(char* buf, size_t n, Deadline deadline) {
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail("read: " + ErrnoText(errno));
    int w = WaitFor(fd_, POLLIN, deadline);
    if (w == 0) return base::Fail(std::string(kTimeoutMessage));
    if (w < 0) return base::Fail("poll: " + ErrnoText(errno));
  }
}

bool Socket::WaitReadable(Deadline deadline) { return WaitFor(fd_, POLLIN, deadline) == 1; }

base::Status Socket::WriteAll(std::string_view data, int64_t stall_timeout_ns) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process; with it the call fails with EPIPE.
    ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r > 0) {
      // send may take just part of the data, so the rest goes round again. After a failure, the
      // caller can't tell how much was sent.
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail("write: " + ErrnoText(errno));
    }
    // Nothing could be written: the stall bound starts anew with every wait.
    int w = WaitFor(fd_, POLLOUT, DeadlineAfter(stall_timeout_ns));
    if (w == 0) return base::Fail("write: " + std::string(kTimeoutMessage));
    if (w < 0) return base::Fail("poll: " + ErrnoText(errno));
  }
  return {};
}

bool Socket::HasInput() const {
  char byte;
  // MSG_PEEK leaves the byte for the next read. The end of the stream gives 0 and so counts as no
  // input.
  return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool Socket::PeerHungUp() const {
  // A peer that closed only its writing side also counts as hung up. The other three flags are
  // reported without being requested.
  pollfd p{fd_, POLLRDHUP, 0};
  int r = ::poll(&p, 1, 0);
  return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The descriptor stays open, so its number can't be reused while another thread is still in a call
// on it.
void Socket::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

void Socket::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void Socket::Drain(Deadline deadline) {
  char buf[16384];
  for (;;) {
    auto r = ReadSome(buf, sizeof buf, deadline);
    if (!r || *r == 0) return;
  }
}

std::string FormatSocketAddress(const void* sockaddr, size_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  const auto* sa = static_cast<const struct sockaddr*>(sockaddr);
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = static_cast<const sockaddr_in*>(sockaddr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    // The port is stored in network byte order: bytes 0x1F 0x90 read as 8080.
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = static_cast<const sockaddr_in6*>(sockaddr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

}  // namespace tapwise::http
