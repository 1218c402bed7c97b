// Connections to one SQLite database shared by many threads: a single writer connection
// behind a mutex (SQLite admits one writer at a time anyway, so writers queue here instead
// of spinning on the busy handler) and any number of reader connections, so that a listing
// never waits behind another listing. WAL mode lets the readers run beside the writer.
// Checkpoints run on a thread of their own (sqlite_checkpointer.h), not in the commits.
//
// Connections are opened lazily on first use. Thread-safe.
//
// The database file may be deleted or replaced while the program runs. Every lease of the
// writer asks SQLite whether the file it has open is still the one at the path
// (SQLITE_FCNTL_HAS_MOVED); when not, it logs that once, lets go of every connection to the
// old file and opens (creating when missing) the file at the path again, so the next commit
// lands there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/sqlite/sqlite_checkpointer.h"
#include "store/sqlite/sqlite_connection.h"

namespace tapwise::store::sqlite {

// Creates the database file at `path`, when missing, readable by its owner only (the history
// holds prompts and answers); URIs and in-memory names are left to SQLite.
void CreateOwnerOnlyFile(const std::string& path);

// The URI that opens the file at `path` read-only.
std::string ReadOnlyURI(const std::string& path);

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
    Lease(ConnectionPool* pool, std::unique_ptr<Connection> conn, std::unique_lock<std::mutex> lock,
          uint64_t generation)
        : pool_(pool), conn_(std::move(conn)), lock_(std::move(lock)), generation_(generation) {}

    ConnectionPool* pool_;
    std::unique_ptr<Connection> conn_;
    std::unique_lock<std::mutex> lock_;  // held for the writer only
    uint64_t generation_;                // of the file the connection has open
  };

  // Runs on every newly opened writer before its first use (creates or migrates the schema).
  using Prepare = std::function<base::Status(Connection&)>;

  // A database every reader has attached, read-only, under `schema` (derived data: a reader
  // that cannot attach it logs that and serves the other reads); with `on_writer` the writer
  // too, once Prepare has run.
  struct Attached {
    std::string path;
    std::string schema;
    bool on_writer = false;
  };

  // max_idle_readers: reader connections kept open between uses; more may be open at once.
  explicit ConnectionPool(std::string path, size_t max_idle_readers = 4, Prepare prepare = {},
                          std::vector<Attached> attached = {});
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
  // Lets every reader go, the idle ones now and the leased ones when they come back, so that
  // the next readers attach the attached files anew: a reader keeps the layout of their
  // tables it read first, and a virtual table made again since cannot be opened through it.
  void RenewReaders();

 private:
  void Return(std::unique_ptr<Connection> conn, bool writer, uint64_t generation);
  base::Result<std::unique_ptr<Connection>> OpenWriter();
  // Attaches what `conn` should have, logging what it cannot.
  void AttachTo(Connection& conn, bool writer) const;
  // With writer_mutex_ held: true when the writer's file is no longer the one at the path;
  // then every connection to the old file is let go.
  bool WriterFileMoved();

  const std::string path_;
  const size_t max_idle_readers_;

  const Prepare prepare_;
  const std::vector<Attached> attached_;

  std::mutex writer_mutex_;
  Checkpointer checkpointer_;            // uses writer_mutex_; outlives the writer it serves
  std::unique_ptr<Connection> writer_;   // guarded by writer_mutex_; null while leased
  std::atomic<uint64_t> generation_{0};  // counts the files opened at the path

  std::mutex readers_mutex_;
  std::vector<std::unique_ptr<Connection>> idle_readers_;  // guarded by readers_mutex_
};

}  // namespace tapwise::store::sqlite
