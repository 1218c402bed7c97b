// A real PostgreSQL server for the tests: a fresh cluster made with initdb in a folder of
// its own under /tmp, started with pg_ctl on a free loopback port (no Unix socket), with
// password authentication for the role "tapwise". When the tests run as root the cluster
// belongs to, and runs as, the unprivileged user "nobody".
//
// The server stops and its folder goes when the object is destroyed; a watchdog process
// does the same when the test process ends any other way (a crash, a kill by the test
// runner), so no server outlives its tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tapwise::testing {

struct PostgresOptions {
  // Durability settings off (fsync, synchronous_commit): fine for tests, which never
  // survive a power cut; benchmarks keep them on.
  bool fast_and_unsafe = true;
};

class PostgresServer {
 public:
  // Runs initdb and starts the server; nullptr with *error set when that fails.
  static std::unique_ptr<PostgresServer> Start(std::string* error, PostgresOptions options = {});
  // One server per test process, started on first use and stopped at exit; fails the
  // calling test (and returns nullptr) when it cannot start.
  static PostgresServer* Shared();

  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  int port() const { return port_; }
  const std::string& password() const { return password_; }
  // postgres://tapwise:<password>@127.0.0.1:<port>/<database>
  std::string URL(const std::string& database = "postgres") const;
  // Creates a new empty database and returns its URL.
  std::string CreateDatabase();

  // Stops the server (fast shutdown: sessions are ended) and starts it again on the same
  // port. False with the server's log in *error when pg_ctl fails.
  bool Stop(std::string* error = nullptr);
  bool Resume(std::string* error = nullptr);

  // Runs SQL through psql in the database; the rows, one per line, columns separated by
  // '|'. Fails the calling test on a psql error.
  std::string Query(const std::string& database, const std::string& sql) const;
  // Loads a file in COPY's text format into "table (columns)" through psql's \copy; false
  // with psql's message in *error.
  bool CopyFrom(const std::string& database, const std::string& target, const std::string& path,
                std::string* error) const;
  // The database name of a URL made by URL or CreateDatabase.
  static std::string DatabaseOf(const std::string& url);

 private:
  PostgresServer() = default;
  bool Init(std::string* error);
  bool StartServer(std::string* error);
  std::vector<std::string> AsOwner(std::vector<std::string> argv) const;

  PostgresOptions options_;
  std::string bin_;   // the folder of initdb, pg_ctl, psql
  std::string root_;  // the cluster's folder: data/, the server log, the password file
  std::string password_;
  int port_ = 0;
  int watchdog_fd_ = -1;  // closing it tells the watchdog that the owner is gone
  int databases_ = 0;
  bool running_ = false;
};

}  // namespace tapwise::testing
