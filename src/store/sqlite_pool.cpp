#include "store/sqlite_pool.h"

#include <utility>

namespace tapwise::store::sqlite {
namespace {

// Settings of the writer connection (per connection, not kept in the file):
// - secure_delete FAST: freed pages are not zeroed one by one. An UPDATE of a row rewrites the
//   whole row, so zeroing its old overflow pages (which hold the same body) would double
//   the pages every response update writes.
// - temp_store MEMORY: statement journals and sorts stay off the disk.
// - a 16 MiB page cache, so the pages a request's insert wrote are still there for its
//   response update.
// - the log file shrinks back to 64 MiB when it is restarted after a burst.
constexpr std::string_view kWriterSettings =
    "PRAGMA secure_delete = FAST; PRAGMA temp_store = MEMORY; PRAGMA cache_size = -16384; "
    "PRAGMA journal_size_limit = 67108864;";

}  // namespace

ConnectionPool::Lease::~Lease() {
  if (pool_ != nullptr && conn_ != nullptr) pool_->Return(std::move(conn_), lock_.owns_lock());
}

ConnectionPool::ConnectionPool(std::string path, size_t max_idle_readers)
    : path_(std::move(path)),
      max_idle_readers_(max_idle_readers),
      checkpointer_(path_, &writer_mutex_) {}

ConnectionPool::~ConnectionPool() = default;

base::Result<ConnectionPool::Lease> ConnectionPool::Writer() {
  std::unique_lock<std::mutex> lock(writer_mutex_);
  std::unique_ptr<Connection> conn = std::move(writer_);
  if (conn == nullptr) {
    auto opened = Connection::Open(path_, Connection::Mode::kReadWriteCreate);
    if (!opened) return std::unexpected(opened.error());
    conn = std::move(*opened);
    // Persistent in the database file: readers opened later find it in WAL mode too.
    if (auto st = conn->Exec("PRAGMA journal_mode = WAL"); !st) return std::unexpected(st.error());
    if (auto st = conn->Exec(kWriterSettings); !st) return std::unexpected(st.error());
    checkpointer_.Attach(*conn);
  }
  return Lease(this, std::move(conn), std::move(lock));
}

base::Result<ConnectionPool::Lease> ConnectionPool::Reader() {
  // Every connection to an in-memory database has a database of its own: reads share the
  // writer there.
  if (path_.empty() || path_ == ":memory:") return Writer();
  {
    std::lock_guard<std::mutex> guard(readers_mutex_);
    if (!idle_readers_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return Lease(this, std::move(conn), {});
    }
  }
  // Readers never create the file: the writer made it when the tables were created.
  auto opened = Connection::Open(path_, Connection::Mode::kReadWrite);
  if (!opened) return std::unexpected(opened.error());
  return Lease(this, std::move(*opened), {});
}

void ConnectionPool::Close() {
  std::unique_ptr<Connection> writer;
  std::vector<std::unique_ptr<Connection>> readers;
  {
    std::lock_guard<std::mutex> guard(writer_mutex_);
    writer = std::move(writer_);
  }
  {
    std::lock_guard<std::mutex> guard(readers_mutex_);
    readers.swap(idle_readers_);
  }
}

void ConnectionPool::Return(std::unique_ptr<Connection> conn, bool writer) {
  if (writer) {
    // The lease still holds writer_mutex_ here; it is released right after.
    writer_ = std::move(conn);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(readers_mutex_);
    if (idle_readers_.size() < max_idle_readers_) {
      idle_readers_.push_back(std::move(conn));
      return;
    }
  }
  conn.reset();  // one reader too many: closed outside the lock
}

}  // namespace tapwise::store::sqlite
