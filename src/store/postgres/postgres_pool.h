// Connections to one PostgreSQL server, shared by the request threads. A connection is
// made when none is idle and handed back after use; one that lost the server is dropped, so
// the next use connects again (a restarted server is picked up without a restart of ours).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/postgres/postgres_connection.h"

namespace tapwise::store::postgres {

class ConnectionPool;

// A connection borrowed from the pool; returned to it when the lease ends. Move-only.
class Lease {
 public:
  Lease(ConnectionPool* pool, std::unique_ptr<Connection> conn)
      : pool_(pool), conn_(std::move(conn)) {}
  ~Lease();
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  ConnectionPool* pool_;
  std::unique_ptr<Connection> conn_;
};

// Thread-safe.
class ConnectionPool {
 public:
  // At most max_idle connections are kept between uses; any number may be out at once.
  ConnectionPool(std::string url, size_t max_idle) : url_(std::move(url)), max_idle_(max_idle) {}

  // An idle connection, or a new one. Errors come from Connection::Open.
  base::Result<Lease> Acquire();
  const std::string& url() const { return url_; }

 private:
  friend class Lease;
  void Return(std::unique_ptr<Connection> conn);

  const std::string url_;
  const size_t max_idle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace tapwise::store::postgres
