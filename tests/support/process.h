// Runs the built proxy as a user would: its own working directory and environment, its
// standard output and error captured to files, signals, exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tapwise::testing {

struct ResourceLimit {
  int resource;  // RLIMIT_NOFILE, RLIMIT_NPROC, ...
  uint64_t soft;
  uint64_t hard;
};

struct ProcessOptions {
  std::string program;                     // path of the executable
  std::string argv0;                       // argument zero; the program path when empty
  std::string cwd;                         // working directory
  std::map<std::string, std::string> env;  // the whole environment of the child
  std::vector<ResourceLimit> limits = {};  // set in the child before it starts the program
  std::vector<std::string> args = {};      // the arguments after argument zero
  // When set (needs root): the child's group and user before it starts the program.
  std::optional<std::pair<gid_t, uid_t>> run_as = std::nullopt;
};

class Process {
 public:
  explicit Process(ProcessOptions options);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The exit status (or 128 + signal), or nullopt when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output contains the text.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stdout_path_;
  std::string stderr_path_;
};

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file (creating parent directories) and returns its full path.
  std::string Write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago, for a child to listen on. It lies
// outside the kernel's range for automatically chosen ports, so nothing bound to port 0 (a
// fake upstream of a test running in parallel) or connecting out can take it meanwhile.
int FreePort();

// The minimal environment for a child: PATH and the given entries.
std::map<std::string, std::string> BaseEnv(const std::string& home);

}  // namespace tapwise::testing
