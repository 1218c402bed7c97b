/*
 * Runs the proxy as a child process and watches it in two ways: GET /health shows that it is up,
 * and /proc/<pid>/status gives its thread and memory figures. Start clears exited_; Kill, a Stop
 * that saw the child end, and a failed Start set it. running() and the /proc readers go by that
 * flag, so a child that ends by itself after Start still counts as running until Kill or Stop is
 * called.
 */
#include "support/managed_proxy.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_test_client.h"

namespace tapwise::testing {

ManagedProxy::ManagedProxy(std::string program, std::string dir,
                           std::map<std::string, std::string> env)
    : program_(std::move(program)), dir_(std::move(dir)), env_(std::move(env)) {
  ::mkdir(home().c_str(), 0700);
}

ManagedProxy::~ManagedProxy() = default;  // Process kills a child that still runs

bool ManagedProxy::Start(std::chrono::milliseconds timeout) {
  // Dropping the earlier Process kills a child that still runs, so two children never share the
  // database in dir_.
  process_.reset();
  exited_ = false;
  last_stdout_.clear();
  last_stderr_.clear();
  port_ = FreePort();
  auto env = BaseEnv(home());
  env["PORT"] = std::to_string(port_);
  env["DB_PATH"] = db_path();
  for (const auto& [k, v] : env_) env[k] = v;
  process_ = std::make_unique<Process>(ProcessOptions{program_, "", dir_, env});

  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A zero wait only polls. On an early exit the last_ strings stay empty, which makes Stdout()
    // and Stderr() read from process_, so a test can still print why the start failed.
    if (auto status = process_->Wait(std::chrono::milliseconds(0))) {
      exited_ = true;
      return false;
    }
    auto client = HttpTestClient::Connect(static_cast<uint16_t>(port_), host());
    // The cap of one second per request keeps a child that accepts but does not answer from using
    // up the whole time-out in one try.
    auto health =
        client ? (*client)->RoundTrip("GET", "/health", {}, "", std::chrono::milliseconds(1000))
               : base::Result<HttpResponse>(std::unexpected(client.error()));
    if (health && health->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Kill();
  return false;
}

std::string ManagedProxy::host() const {
  auto it = env_.find("HOST");
  return it == env_.end() || it->second.empty() ? "127.0.0.1" : it->second;
}

void ManagedProxy::Kill() {
  if (!process_ || exited_) return;
  process_->Signal(SIGKILL);
  process_->Wait(std::chrono::seconds(10));
  exited_ = true;
  last_stdout_ = process_->Stdout();
  last_stderr_ = process_->Stderr();
}

std::optional<int> ManagedProxy::Stop(std::chrono::milliseconds timeout) {
  if (!process_ || exited_) return std::nullopt;
  process_->Signal(SIGTERM);
  auto status = process_->Wait(timeout);
  // On a time-out exited_ stays false, so Kill() can still end the child afterwards.
  if (status) {
    exited_ = true;
    last_stdout_ = process_->Stdout();
    last_stderr_ = process_->Stderr();
  }
  return status;
}

pid_t ManagedProxy::pid() const { return process_ ? process_->pid() : -1; }

std::string ManagedProxy::db_path() const {
  auto it = env_.find("DB_PATH");
  return it != env_.end() ? it->second : dir_ + "/requests.db";
}

std::string ManagedProxy::Stdout() const {
  if (!process_) return "";
  return exited_ && !last_stdout_.empty() ? last_stdout_ : process_->Stdout();
}

std::string ManagedProxy::Stderr() const {
  if (!process_) return "";
  return exited_ && !last_stderr_.empty() ? last_stderr_ : process_->Stderr();
}

long ManagedProxy::StatusField(const char* name) const {
  if (!running()) return -1;
  std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(in, line)) {
    // The colon in the prefix makes the whole field name match. For "VmRSS:    5120 kB" strtol
    // skips the blanks, stops at " kB" and gives 5120.
    if (line.rfind(prefix, 0) != 0) continue;
    return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

long ManagedProxy::ThreadCount() const { return StatusField("Threads"); }
long ManagedProxy::PeakMemoryKiB() const { return StatusField("VmHWM"); }
long ManagedProxy::MemoryKiB() const { return StatusField("VmRSS"); }

long ManagedProxy::SettledThreadCount(std::chrono::milliseconds window) const {
  auto deadline = std::chrono::steady_clock::now() + window;
  long fewest = ThreadCount();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    long now = ThreadCount();
    // Failed readings (-1) never replace a real count: 9, -1, 6, 7 gives 6.
    if (now >= 0 && (fewest < 0 || now < fewest)) fewest = now;
  }
  return fewest;
}

bool ManagedProxy::WaitThreadsAtMost(long count, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    long threads = ThreadCount();
    // A failed reading is -1 and must not pass as "few threads". The count is read before the
    // deadline is checked, so even a zero time-out gets one reading.
    if (threads >= 0 && threads <= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tapwise::testing
