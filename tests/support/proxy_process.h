// The built proxy started in a temporary working directory with its own HOME, database and
// port, as a user would start it, and waited for until it serves.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "support/process.h"

namespace tapwise::testing {

class ProxyProcess {
 public:
  // `env` entries are added to (or replace) the defaults: PORT, DB_PATH, HOME.
  // Files may be written into dir() before Start().
  ProxyProcess();
  ~ProxyProcess();

  const TempDir& dir() const { return dir_; }
  std::string home() const { return dir_.path() + "/home"; }
  std::string db_path() const { return dir_.path() + "/requests.db"; }
  int port() const { return port_; }

  // Starts the program through dir()/bin/tapwise, so that dir()/config.yaml is the one it
  // finds, and waits until GET /health answers. False when it did not come up.
  bool Start(std::map<std::string, std::string> env = {},
             std::chrono::milliseconds timeout = std::chrono::seconds(15));
  Process& process() { return *process_; }

  // SIGINT and wait; the exit status.
  std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(35));

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

}  // namespace tapwise::testing
