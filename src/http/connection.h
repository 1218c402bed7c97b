// One client connection of the server: reads requests with the Beast parser, runs the
// handler for each and writes its response, until the client leaves, a time-out passes, a
// request cannot be served, or the server shuts down.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "http/context.h"
#include "http/request.h"
#include "http/server.h"
#include "http/socket.h"

namespace tapwise::http {

class Connection {
 public:
  Connection(int fd, std::string remote_address, const ServerOptions& options,
             const std::atomic<bool>& shutting_down);

  // Serves requests until the connection ends; runs on the connection's own thread.
  void Serve(const Handler& handler);

  // Shuts the socket down when the connection waits for a request; true when it did.
  bool CloseIfIdle();
  // Like CloseIfIdle, but leaves a connection alone whose next request has begun to
  // arrive. Used to free descriptors when none are left.
  bool ShedIfIdle();
  // When the connection began to wait for a request; Clock::time_point::max() while busy.
  Clock::time_point IdleSince();
  // Answers 503 with the message without reading the request, for a connection that will
  // not be served; the descriptor closes with the connection.
  void Refuse(std::string_view message);
  // Cancels the running request's context and cuts the connection.
  void ForceClose();

 private:
  class Stream;

  // Serves one request; false when the connection must end afterwards.
  template <class Buffer>
  bool ServeOne(const Handler& handler, Buffer& buffer, Stream& stream, Deadline read_deadline);
  // Answers a request that could not be read (when it deserves an answer); always false.
  bool Reject(int status);
  // Marks the connection idle (closable) or busy. False when the server shuts down.
  bool SetIdle(bool idle);
  void SetContext(ContextPtr context);

  std::shared_ptr<Socket> socket_;
  std::string remote_address_;
  const ServerOptions& options_;
  const std::atomic<bool>& shutting_down_;

  std::mutex mu_;
  bool idle_ = true;
  Clock::time_point idle_since_ = Clock::now();
  ContextPtr context_;
};

}  // namespace tapwise::http
