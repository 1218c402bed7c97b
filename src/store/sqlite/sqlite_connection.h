// A thin RAII layer over the SQLite C API: one connection, its prepared statements, and
// SQLite's error texts turned into base::Error. Only the sqlite_*.cpp files see sqlite3.h.
//
// A Connection is used by one thread at a time (the pool hands it out); it is not
// internally locked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tapwise::store::sqlite {

// A prepared statement borrowed from its connection's cache. Destroying it resets the
// statement and clears its bindings, so the next user starts afresh. Must not outlive the
// connection that made it. Move-only.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Placeholders count from 1. BindText copies the text; BindTextInPlace does not, so the
  // text must stay unchanged until this Statement is destroyed or reset (large texts are
  // spared a copy).
  base::Status BindText(int index, std::string_view value);
  base::Status BindTextInPlace(int index, std::string_view value);
  base::Status BindInt64(int index, int64_t value);
  base::Status BindDouble(int index, double value);
  base::Status BindNull(int index);

  // Runs the statement one step: true when a row is ready, false when it is done.
  base::Result<bool> Step();
  // Steps until done (for statements that return no rows).
  base::Status Run();
  // Back to the start with no bindings, for another run.
  void Reset();

  // Columns count from 0 and are valid until the next Step.
  int ColumnCount() const;
  bool IsNull(int column) const;
  // The column's text form; nullopt for NULL.
  std::optional<std::string_view> Text(int column) const;
  int64_t Int64(int column) const;
  double Double(int column) const;
  // The connection's handle, for a statement of its own on the same connection.
  sqlite3* db() const { return db_; }

 private:
  base::Error LastError() const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  enum class Mode { kReadWriteCreate, kReadWrite };

  // Opens a connection with busy time-out 5000 ms and synchronous NORMAL, through the VFS
  // of sqlite_wal_vfs.h (a "vfs" parameter of a URI overrides it). The path is handed to
  // SQLite unchanged (URIs included).
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& path, Mode mode);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a text of one or more statements.
  base::Status Exec(std::string_view sql);
  // The first column of every row of a cached statement, as integers.
  base::Result<std::vector<int64_t>> Int64Column(const std::string& sql);
  // A statement for sql, prepared once per connection and kept for reuse.
  base::Result<Statement> Prepare(const std::string& sql);
  // Makes closing this connection leave the -wal and -shm files at the database's path in
  // place. For connections to a file that was deleted or replaced: closing the last of them
  // would otherwise remove those files by name, which by then belong to the new file.
  void KeepLogFilesOnClose();
  // True when the file this connection has open is no longer the one at its path.
  bool FileMoved();
  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  int64_t Changes() const;
  // The SQLite handle, for the sqlite_*.cpp files that call the C API directly.
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// SQLite's message for a result code of a connection (the handle may be null).
base::Error ErrorFrom(sqlite3* db, int code);

}  // namespace tapwise::store::sqlite
