// The HTTP/1.1 server: listens on one or more local addresses, serves every connection on
// a thread of its own with keep-alive, and shuts down gracefully with a deadline.
//
//   Server server(options);
//   if (auto s = server.Listen(); !s) ...;          // binds every listen host
//   std::thread t([&] { server.Serve(handler); });  // blocks until Shutdown begins
//   server.Shutdown(Clock::now() + 30s);            // waits for in-flight requests
//
// Time-outs (nanoseconds, 0 or less: none): the read time-out bounds reading one whole
// request, headers and body; the idle time-out bounds the wait for the next request on a
// kept-alive connection (0: the read time-out); the write time-out bounds each wait while
// no byte of a response can be written, so a response that keeps flowing is never cut.
//
// Overload never ends the server: beyond max_connections a connection is answered 503 at
// once; a connection whose thread cannot be started is answered 503 and closed (logged
// once a second); when accept finds no descriptor left, the connections idle longest are
// closed and a reserve descriptor lets the next connection in, so requests like /health
// still get answered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "http/body_budget.h"
#include "http/overload.h"
#include "http/request.h"

namespace tapwise::http {

struct ServerOptions {
  // Host names or addresses to bind; "" or "::" binds every address (both families).
  std::vector<std::string> listen_hosts;
  std::string port;  // decimal, "0" picks a free port
  int64_t read_timeout_ns = 0;
  int64_t write_timeout_ns = 0;
  int64_t idle_timeout_ns = 0;
  size_t max_body_bytes = 64 << 20;
  size_t max_header_bytes = 1 << 20;
  size_t max_connections = 4096;  // open connections at once; 0: no limit
  // Bounds the request bodies held at once across connections; null leaves them unbounded.
  // A body that does not fit is answered 503 with Retry-After: 1.
  std::shared_ptr<BodyBudget> body_budget = nullptr;
  // Large body buffers reused from request to request; null reads each into a new one.
  std::shared_ptr<BodyBuffers> body_buffers = nullptr;
};

class Connection;

class Server {
 public:
  explicit Server(ServerOptions options);
  // Cuts every remaining connection and waits for its thread (a handler still running is
  // expected to notice its cancelled context).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds every listen host at the port. Errors read like
  // "listen tcp 127.0.0.1:3001: bind: address already in use". An IPv6 host the machine
  // lacks is skipped when another host was bound. With port "0" every host gets the port
  // the first one was given.
  base::Status Listen();

  // Accepts connections until Shutdown begins, then returns success; listens first when
  // Listen was not called. An error when listening or accepting fails for good.
  base::Status Serve(Handler handler);

  // Stops accepting, closes idle connections at once and waits until every in-flight request
  // has finished. At the deadline the remaining requests' contexts are cancelled, their
  // connections cut, and the error "context deadline exceeded" is returned.
  base::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // The bound port (of the first listener); 0 before Listen.
  uint16_t port() const { return port_; }

 private:
  struct Entry {
    std::shared_ptr<Connection> conn;
    std::thread thread;
    bool finished = false;  // set under mu_ by the thread as its last step
  };

  void StartConnection(int fd, const std::shared_ptr<const Handler>& handler);
  // Accepts what a listener has waiting; false when it ran out of descriptors or memory.
  bool AcceptAll(int listener, const std::shared_ptr<const Handler>& handler);
  // With no descriptor left: closes the connections idle longest and lets one connection
  // in through the reserve descriptor.
  void FreeDescriptors(int listener, const std::shared_ptr<const Handler>& handler);
  // Joins the threads of finished connections; called with mu_ held.
  void ReapLocked();
  void CloseListeners();

  ServerOptions options_;
  std::vector<int> listeners_;
  uint16_t port_ = 0;
  int wake_fd_ = -1;  // an eventfd that wakes the accept loop for Shutdown
  std::atomic<bool> shutting_down_{false};

  std::mutex mu_;
  bool serving_ = false;             // the accept loop owns the listeners while it runs
  std::condition_variable changed_;  // a connection finished or went idle
  std::list<Entry> connections_;

  ReserveDescriptor reserve_;  // used by the accept loop only
  EverySecondLog limit_log_;
  EverySecondLog thread_log_;
  EverySecondLog descriptor_log_;
};

}  // namespace tapwise::http
