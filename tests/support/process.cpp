/*
 * Starts a program as a child process with its output captured in files under /tmp, and supplies
 * the temporary folders, ports and environment such a child needs. The constructor forks and the
 * child redirects, restricts and replaces itself; the parent keeps only the pid and the two file
 * paths. Output is read back from those files on demand, so the waits for text poll them rather
 * than a pipe, and a child that writes a lot never blocks on its reader. Once Wait has stored a
 * status the child is reaped, and signals and the destructor's kill are skipped from then on.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

namespace tapwise::testing {
namespace {

// A file that does not exist yet reads as "", so polling may begin before the child has created
// its output files.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The kernel's range of automatically chosen local ports.
std::pair<int, int> EphemeralPortRange() {
  std::istringstream in(ReadText("/proc/sys/net/ipv4/ip_local_port_range"));
  int low = 0, high = 0;
  // An unreadable or malformed range, or one that leaves no room above the privileged ports, falls
  // back to the usual Linux defaults.
  if (!(in >> low >> high) || low <= 1024) return {32768, 60999};
  return {low, high};
}

// True when nothing listens on 127.0.0.1:port right now.
bool PortIsFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Without SO_REUSEADDR the bind also fails for a port that is bound but not listening. The probe
  // never listens or connects, so closing it releases the port at once.
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadText(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, for text that arrived during the final sleep; it also gives a zero time-out one
  // check.
  return ReadText(path).find(text) != std::string::npos;
}

}  // namespace

Process::Process(ProcessOptions options) {
  static int counter = 0;
  // The pid keeps parallel test processes apart, the counter the children within one process.
  std::string stem =
      "/tmp/tapwise-proc-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  stdout_path_ = stem + ".out";
  stderr_path_ = stem + ".err";
  // A sanitizer build's settings (where its reports go) reach the child too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    // try_emplace leaves a value the caller has set itself untouched.
    if (const char* value = std::getenv(name)) options.env.try_emplace(name, value);
  }
  // The strings are built before the fork and must outlive it: envp holds bare pointers into them
  // until execve.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::string argv0 = options.argv0.empty() ? options.program : options.argv0;
  std::vector<std::string> args = options.args;

  pid_ = ::fork();
  if (pid_ == 0) {
    int out = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // A blocked signal mask survives execve, so without this reset a SIGTERM blocked in the test
    // would stay blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Setup failures end in _exit, which skips the test process's exit handlers, and Wait reports
    // them like a program's own status: 127 here or for a failed execve, 126 for a limit, 125 for
    // the change of user. A relative program path is resolved after this chdir.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    // Limits come before the change of user, since raising a hard limit needs privileges that
    // setuid gives up.
    for (const ResourceLimit& limit : options.limits) {
      rlimit value{static_cast<rlim_t>(limit.soft), static_cast<rlim_t>(limit.hard)};
      if (::setrlimit(limit.resource, &value) != 0) ::_exit(126);
    }
    if (options.run_as) {
      // The user goes last: after setuid the process could no longer change its groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(options.run_as->first) != 0 ||
          ::setuid(options.run_as->second) != 0) {
        ::_exit(125);
      }
    }
    std::vector<char*> argv{argv0.data()};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    ::execve(options.program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

Process::~Process() {
  // A reaped pid may already belong to another process, so it is signalled only while no status is
  // stored.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  ::unlink(stdout_path_.c_str());
  ::unlink(stderr_path_.c_str());
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGKILL (9) gives 137, as in a shell.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Checked after waitpid, so a zero time-out still polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Process::Stdout() const { return ReadText(stdout_path_); }
std::string Process::Stderr() const { return ReadText(stderr_path_); }

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForText(stdout_path_, text, timeout);
}
bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForText(stderr_path_, text, timeout);
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/tapwise-test-XXXXXX";
  path_ = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& relative, const std::string& content) const {
  std::filesystem::path full = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << content;
  return full.string();
}

int FreePort() {
  // Below the range the kernel hands out for port 0 and for the local end of outgoing
  // connections: a fake upstream bound to port 0, or any connection, never lands on it
  // between this check and the moment the child binds it.
  auto [low, high] = EphemeralPortRange();
  (void)high;
  // With the range starting at 32768, first is 20768 and span 12000, giving ports 20768 to 32767.
  // The two max calls keep the result out of the privileged ports and the modulus below above
  // zero.
  const int first = std::max(1024, low - 12000);
  const int span = std::max(1, low - first);
  // Seeded per process, so test processes running in parallel are unlikely to try the same ports
  // in the same order.
  static std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = first + static_cast<int>(random() % static_cast<unsigned>(span));
    if (PortIsFree(port)) return port;
  }
  // No free port in 200 tries; callers must not take 0 for a usable port.
  return 0;
}

std::map<std::string, std::string> BaseEnv(const std::string& home) {
  const char* path = std::getenv("PATH");
  return {{"PATH", path ? path : "/usr/bin:/bin"}, {"HOME", home}, {"TZ", "UTC"}};
}

}  // namespace tapwise::testing
