// The built proxy started as a child process for process-level tests: its own working
// directory, database and HOME, a free port on loopback, waiting until it answers /health.
// Exposes what /proc tells about the child (thread count, peak memory) so that tests can
// check that nothing is left behind.
//
//   ManagedProxy proxy(TAPWISE_BINARY, dir.path(), {{"ANTHROPIC_FORWARD_URL", fake.url()}});
//   ASSERT_TRUE(proxy.Start()) << proxy.Stderr();
//   auto resp = testing::DoRequest(proxy.port(), "GET", "/health");
//
// The same object can be started again after Kill() or Stop(): the working directory and
// the database stay, and a new port is picked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"

namespace tapwise::testing {

class ManagedProxy {
 public:
  // `env` is added to (and overrides) the defaults: PORT, DB_PATH=<dir>/requests.db,
  // HOME=<dir>/home, TZ=UTC and PATH.
  ManagedProxy(std::string program, std::string dir, std::map<std::string, std::string> env = {});
  ~ManagedProxy();
  ManagedProxy(const ManagedProxy&) = delete;
  ManagedProxy& operator=(const ManagedProxy&) = delete;

  // Starts the child and waits until GET /health answers 200; false on a time-out or an
  // early exit (the child is then killed).
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGKILL and reap; the captured output stays readable until the next Start.
  void Kill();
  // SIGTERM and wait for the exit status (nullopt when it did not end in time).
  std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(35));
  bool running() const { return process_ != nullptr && !exited_; }

  int port() const { return port_; }
  // The address it is reached at: HOST of the environment given, else 127.0.0.1.
  std::string host() const;
  pid_t pid() const;
  const std::string& dir() const { return dir_; }
  std::string db_path() const;
  std::string home() const { return dir_ + "/home"; }
  std::string Stdout() const;
  std::string Stderr() const;

  // From /proc/<pid>/status: "Threads", and "VmHWM" / "VmRSS" in KiB; -1 when unreadable.
  long ThreadCount() const;
  long PeakMemoryKiB() const;
  long MemoryKiB() const;
  // The fewest threads seen over `window`: the idle level once a just-closed connection's
  // thread has ended.
  long SettledThreadCount(std::chrono::milliseconds window = std::chrono::milliseconds(300)) const;
  // Waits until the thread count is at most `count`; false on the time-out.
  bool WaitThreadsAtMost(long count, std::chrono::milliseconds timeout) const;

 private:
  long StatusField(const char* name) const;

  std::string program_;
  std::string dir_;
  std::map<std::string, std::string> env_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
  bool exited_ = false;
  std::string last_stdout_;
  std::string last_stderr_;
};

}  // namespace tapwise::testing
