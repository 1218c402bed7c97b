// The cancellation scope of one request. The server cancels it when the client's connection
// goes away (checked with a non-blocking probe of the socket) or when a forced shutdown
// begins; the upstream client checks it while it waits, so a client that leaves ends its
// upstream exchange. It is also cancelled once the handler has returned, so work started
// for a request cannot outlive it unnoticed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace tapwise::http {

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // True once Cancel was called or the probe reports that the peer has gone. Cheap enough
  // to call every few milliseconds; thread-safe.
  bool Cancelled() const;
  void Cancel() { cancelled_.store(true); }

  // Installed by the server: returns true when the client connection has hung up.
  void SetProbe(std::function<bool()> probe);

 private:
  mutable std::atomic<bool> cancelled_{false};
  mutable std::mutex mu_;
  std::function<bool()> probe_;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace tapwise::http
