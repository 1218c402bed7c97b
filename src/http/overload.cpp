/*
 * These helpers stay cheap under load: the refusal uses only non-blocking socket calls, the log
 * limiter holds its mutex just long enough to decide and count, and the spare descriptor is one
 * integer where a negative value means not held.
 */
#include "http/overload.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/logger.h"

namespace tapwise::http {

void AnswerOverloaded(int fd, std::string_view message) {
  std::string body = R"({"type":"error","error":{"type":"api_error","message":")" +
                     std::string(message) + "\"}}\n";
  std::string reply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
      "Retry-After: 1\r\nConnection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // A request already received but left unread would turn the close into a reset that
  // destroys the answer: read away what is there.
  char buf[4096];
  // Ends when nothing more is waiting (-1) or the peer has closed (0), so a slow sender cannot
  // hold the caller here.
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

void EverySecondLog::Log(const std::string& line) {
  std::string out;
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    // logged_ lets the first line through whatever the clock reads, since last_ starts at the
    // clock's epoch.
    if (logged_ && now - last_ < std::chrono::seconds(1)) {
      ++held_back_;
      return;
    }
    out = line;
    if (held_back_ > 0) out += " (" + std::to_string(held_back_) + " more)";
    held_back_ = 0;
    last_ = now;
    logged_ = true;
  }
  base::Logger::Standard().Log(out);
}

ReserveDescriptor::ReserveDescriptor() { Restore(); }

ReserveDescriptor::~ReserveDescriptor() { Release(); }

bool ReserveDescriptor::Release() {
  if (fd_ < 0) return false;
  ::close(fd_);
  // Forgetting the number keeps a second Release, or the destructor, from closing a descriptor
  // that has since been reused.
  fd_ = -1;
  return true;
}

bool ReserveDescriptor::Restore() {
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

}  // namespace tapwise::http
