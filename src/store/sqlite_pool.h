// Connections to one SQLite database shared by many threads: a single writer connection
// behind a mutex (SQLite admits one writer at a time anyway, so writers queue here instead
// of spinning on the busy handler) and any number of reader connections, so that a listing
// never waits behind another listing. WAL mode lets the readers run beside the writer.
// Checkpoints run on a thread of their own (sqlite_checkpointer.h), not in the commits.
//
// Connections are opened lazily on first use. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/sqlite_checkpointer.h"
#include "store/sqlite_connection.h"

namespace tapwise::store::sqlite {

class ConnectionPool {
 public:
  // Hands a connection to its user and takes it back on destruction. Move-only.
  class Lease {
   public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    friend class ConnectionPool;
    Lease(ConnectionPool* pool, std::unique_ptr<Connection> conn, std::unique_lock<std::mutex> lock)
        : pool_(pool), conn_(std::move(conn)), lock_(std::move(lock)) {}

    ConnectionPool* pool_;
    std::unique_ptr<Connection> conn_;
    std::unique_lock<std::mutex> lock_;  // held for the writer only
  };

  // max_idle_readers: reader connections kept open between uses; more may be open at once.
  explicit ConnectionPool(std::string path, size_t max_idle_readers = 4);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The writer, exclusively. Its first opening creates the database file when missing and
  // switches the database to WAL mode. Deleted content is overwritten only where that costs
  // no extra writes (secure_delete FAST): freed pages keep what they held.
  base::Result<Lease> Writer();
  // A reader of its own; never waits for another reader. For an in-memory database (path
  // "" or ":memory:") the writer, since every connection there has a database of its own.
  base::Result<Lease> Reader();
  // Closes the connections not in use; later leases open new ones.
  void Close();

 private:
  void Return(std::unique_ptr<Connection> conn, bool writer);

  const std::string path_;
  const size_t max_idle_readers_;

  std::mutex writer_mutex_;
  Checkpointer checkpointer_;           // uses writer_mutex_; outlives the writer it serves
  std::unique_ptr<Connection> writer_;  // guarded by writer_mutex_; null while leased

  std::mutex readers_mutex_;
  std::vector<std::unique_ptr<Connection>> idle_readers_;  // guarded by readers_mutex_
};

}  // namespace tapwise::store::sqlite
