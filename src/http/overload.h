// What the server does when it runs short of threads, descriptors or connection slots:
// refusing one connection without a thread of its own, a log line at most once a second,
// and a descriptor held in reserve for the moment every other one is in use.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace tapwise::http {

// Answers 503 in the Anthropic error shape on a freshly accepted socket without waiting
// for the request and ends its sending side; the caller closes the descriptor. Never
// blocks: what the socket buffer cannot take at once is dropped with the connection.
void AnswerOverloaded(int fd, std::string_view message);

// Logs a line at most once a second; the lines held back meanwhile are counted into the
// next one ("... (3 more)"). Safe for concurrent use.
class EverySecondLog {
 public:
  void Log(const std::string& line);

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
  bool logged_ = false;
  long held_back_ = 0;
};

// One open descriptor kept spare: released when accept finds no descriptor left, so that
// one more connection can still come in, and taken again once descriptors free up.
class ReserveDescriptor {
 public:
  ReserveDescriptor();
  ~ReserveDescriptor();
  ReserveDescriptor(const ReserveDescriptor&) = delete;
  ReserveDescriptor& operator=(const ReserveDescriptor&) = delete;

  bool held() const { return fd_ >= 0; }
  // Closes the spare descriptor; false when it was not held.
  bool Release();
  // Opens it again when it is not held; false when that failed.
  bool Restore();

 private:
  int fd_ = -1;
};

}  // namespace tapwise::http
