/*
 * Wraps SQLite's C calls so that failures come back as base::Error values and handles are released
 * by destructors. A Connection owns the database handle and a cache of compiled statements keyed
 * by their SQL text; Prepare lends one out as a Statement, which binds, steps and reads it, then
 * hands it back reset instead of finalizing it. Statements therefore have to be gone before their
 * Connection, whose destructor finalizes the whole cache.
 */
#include "store/sqlite/sqlite_connection.h"

#include <sqlite3.h>

#include <utility>

#include "store/sqlite/sqlite_wal_vfs.h"

namespace tapwise::store::sqlite {

namespace {

constexpr int kBusyTimeoutMillis = 5000;

}  // namespace

base::Error ErrorFrom(sqlite3* db, int code) {
  // The connection's message is more specific ("no such table: requests") than the code's
  // generic text.
  if (db != nullptr) return base::Error(sqlite3_errmsg(db));
  return base::Error(sqlite3_errstr(code));
}

// Statement

Statement::~Statement() {
  // Null after a move, when the new holder does the reset. Resetting also ends a read left half
  // way through its rows, which could otherwise keep its snapshot open.
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) {
      // The statement held so far goes back to its cache clean before its pointer is overwritten.
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

base::Error Statement::LastError() const { return base::Error(sqlite3_errmsg(db_)); }

namespace {

// With SQLITE_TRANSIENT as `lifetime` SQLite copies the text during the call; with SQLITE_STATIC
// it keeps only the pointer.
base::Status BindTextWith(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view value,
                          sqlite3_destructor_type lifetime) {
  // An empty view may carry a null pointer, which SQLite would store as NULL.
  const char* data = value.data() != nullptr ? value.data() : "";
  int rc = sqlite3_bind_text64(stmt, index, data, value.size(), lifetime, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(ErrorFrom(db, rc));
  return {};
}

}  // namespace

base::Status Statement::BindText(int index, std::string_view value) {
  return BindTextWith(db_, stmt_, index, value, SQLITE_TRANSIENT);
}

base::Status Statement::BindTextInPlace(int index, std::string_view value) {
  return BindTextWith(db_, stmt_, index, value, SQLITE_STATIC);
}

base::Status Statement::BindInt64(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(ErrorFrom(db_, rc));
  return {};
}

base::Status Statement::BindDouble(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(ErrorFrom(db_, rc));
  return {};
}

base::Status Statement::BindNull(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(ErrorFrom(db_, rc));
  return {};
}

base::Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(ErrorFrom(db_, rc));
}

base::Status Statement::Run() {
  while (true) {
    auto row = Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::optional<std::string_view> Statement::Text(int column) const {
  if (IsNull(column)) return std::nullopt;
  // The text is fetched before its size: a number is converted to text by this call, and the byte
  // count is that of the converted form. An integer 1234 gives "1234" and 4.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

int64_t Statement::Int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::Double(int column) const { return sqlite3_column_double(stmt_, column); }

// Connection

base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, Mode mode) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  if (mode == Mode::kReadWriteCreate) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, WalGatheringVfsName());
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed, so
    // the message is read first.
    base::Error error = ErrorFrom(db, rc);
    sqlite3_close(db);
    return std::unexpected(error);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMillis);
  std::unique_ptr<Connection> conn(new Connection(db));
  if (auto st = conn->Exec("PRAGMA synchronous = NORMAL"); !st) return std::unexpected(st.error());
  return conn;
}

Connection::~Connection() {
  // Statements go first: sqlite3_close refuses with SQLITE_BUSY while one is not finalized, and
  // the handle would stay open.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

base::Result<std::vector<int64_t>> Connection::Int64Column(const std::string& sql) {
  auto stmt = Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<int64_t> values;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return values;
    // A NULL in the column is read as 0.
    values.push_back(stmt->Int64(0));
  }
}

base::Status Connection::Exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view need not have.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  base::Error error = message != nullptr ? base::Error(message) : ErrorFrom(db_, rc);
  sqlite3_free(message);
  return std::unexpected(error);
}

// The same text gives the same underlying statement, so two live Statements for it would share
// position and bindings: let the first go before asking again. Each distinct text stays cached
// until the connection closes, so varying values belong in placeholders.
base::Result<Statement> Connection::Prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Statement(db_, it->second);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(ErrorFrom(db_, rc));
  }
  cache_.emplace(sql, stmt);
  return Statement(db_, stmt);
}

void Connection::KeepLogFilesOnClose() {
  int persist = 1;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
}

bool Connection::FileMoved() {
  int moved = 0;
  // A file control that fails counts as not moved.
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

// Rows changed by triggers or foreign key actions are not counted, and a SELECT leaves the number
// as it was.
int64_t Connection::Changes() const { return sqlite3_changes64(db_); }

}  // namespace tapwise::store::sqlite
