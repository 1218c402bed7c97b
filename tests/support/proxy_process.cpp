/*
 * Runs the proxy in a throwaway directory on a port picked once at construction, so a Stop
 * followed by another Start keeps the same port and database. Start polls the health endpoint
 * until the proxy answers, exits or runs out of time.
 */
#include "support/proxy_process.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/http_test_client.h"

namespace tapwise::testing {

#ifndef TAPWISE_BINARY
#define TAPWISE_BINARY "build/tapwise"
#endif

ProxyProcess::ProxyProcess() : port_(FreePort()) {
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(dir_.path() + "/bin");
}

// Members go in reverse order: process_ kills a running child before dir_ deletes its files.
ProxyProcess::~ProxyProcess() = default;

bool ProxyProcess::Start(std::map<std::string, std::string> env,
                         std::chrono::milliseconds timeout) {
  std::string link = dir_.path() + "/bin/tapwise";
  std::error_code ec;
  // A link left by an earlier Start would make create_symlink throw.
  std::filesystem::remove(link, ec);
  // The target is made absolute because a relative one would be resolved from the link's own
  // folder.
  std::filesystem::create_symlink(std::filesystem::absolute(TAPWISE_BINARY), link);

  auto full = BaseEnv(home());
  full["PORT"] = std::to_string(port_);
  full["DB_PATH"] = db_path();
  for (auto& [k, v] : env) full[k] = v;
  process_ = std::make_unique<Process>(ProcessOptions{link, link, dir_.path(), full});

  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto resp = DoRequest(static_cast<uint16_t>(port_), "GET", "/health", {{"Host", "localhost"}},
                          "", std::chrono::milliseconds(500));
    // A port that another program took meanwhile answers too, but not as the proxy does.
    if (resp && resp->status == 200 && resp->body.find("\"healthy\"") != std::string::npos)
      return true;
    // A zero timeout only checks whether the child has exited, which ends the wait early.
    if (process_->Wait(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<int> ProxyProcess::Stop(std::chrono::milliseconds timeout) {
  if (!process_) return std::nullopt;
  process_->Signal(SIGINT);
  // On a timeout the child keeps running until process_ is destroyed.
  return process_->Wait(timeout);
}

}  // namespace tapwise::testing
