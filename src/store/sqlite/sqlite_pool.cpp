#include "store/sqlite/sqlite_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/logger.h"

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

bool IsFilePath(const std::string& path) {
  return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}

// The -wal and -shm files at the path belong to the file that was there before: a new
// database opened there must not take them for its own.
void RemoveOldLogFiles(const std::string& path) {
  if (!IsFilePath(path)) return;
  ::unlink((path + "-wal").c_str());
  ::unlink((path + "-shm").c_str());
}

void CloseDetached(std::unique_ptr<Connection> conn) {
  if (conn == nullptr) return;
  conn->KeepLogFilesOnClose();
  conn.reset();
}

}  // namespace

// A database file that the store creates is readable by its owner only: the history holds
// prompts and answers. SQLite gives its -wal and -shm files the mode of the database file.
// An existing file keeps its mode; URIs and in-memory names are left to SQLite, and so is
// every failure here (a missing directory is reported when the writer opens).
void CreateOwnerOnlyFile(const std::string& path) {
  if (!IsFilePath(path)) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

std::string ReadOnlyURI(const std::string& path) {
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[static_cast<unsigned char>(c) & 0xf];
    } else {
      uri += c;
    }
  }
  return uri + "?mode=ro";
}

namespace {

base::Status Attach(Connection& conn, const ConnectionPool::Attached& attached) {
  auto attach = conn.Prepare("ATTACH DATABASE ? AS " + attached.schema);
  if (!attach) return std::unexpected(attach.error());
  if (auto st = attach->BindText(1, ReadOnlyURI(attached.path)); !st) return st;
  return attach->Run();
}

}  // namespace

ConnectionPool::Lease::~Lease() {
  if (pool_ != nullptr && conn_ != nullptr) {
    pool_->Return(std::move(conn_), lock_.owns_lock(), generation_);
  }
}

ConnectionPool::ConnectionPool(std::string path, size_t max_idle_readers, Prepare prepare,
                               std::vector<Attached> attached)
    : path_(std::move(path)),
      max_idle_readers_(max_idle_readers),
      prepare_(std::move(prepare)),
      attached_(std::move(attached)),
      checkpointer_(path_, &writer_mutex_) {}

ConnectionPool::~ConnectionPool() = default;

base::Result<std::unique_ptr<Connection>> ConnectionPool::OpenWriter() {
  CreateOwnerOnlyFile(path_);
  auto opened = Connection::Open(path_, Connection::Mode::kReadWriteCreate);
  if (!opened) return std::unexpected(opened.error());
  std::unique_ptr<Connection> conn = std::move(*opened);
  // Persistent in the database file: readers opened later find it in WAL mode too.
  if (auto st = conn->Exec("PRAGMA journal_mode = WAL"); !st) return std::unexpected(st.error());
  if (auto st = conn->Exec(kWriterSettings); !st) return std::unexpected(st.error());
  checkpointer_.Attach(*conn);
  if (prepare_) {
    if (auto st = prepare_(*conn); !st) return std::unexpected(st.error());
  }
  AttachTo(*conn, true);
  return conn;
}

bool ConnectionPool::WriterFileMoved() {
  if (writer_ == nullptr || !writer_->FileMoved()) return false;
  base::Logger::Standard().Log("⚠️ The database file " + path_ +
                               " was deleted or replaced; recording goes on in the file at " +
                               path_);
  CloseDetached(std::move(writer_));
  RenewReaders();
  checkpointer_.FileReplaced();
  RemoveOldLogFiles(path_);
  return true;
}

base::Result<ConnectionPool::Lease> ConnectionPool::Writer() {
  std::unique_lock<std::mutex> lock(writer_mutex_);
  WriterFileMoved();
  std::unique_ptr<Connection> conn = std::move(writer_);
  if (conn == nullptr) {
    auto opened = OpenWriter();
    if (!opened) return std::unexpected(opened.error());
    conn = std::move(*opened);
  }
  return Lease(this, std::move(conn), std::move(lock), generation_.load());
}

base::Result<ConnectionPool::Lease> ConnectionPool::Reader() {
  // Every connection to an in-memory database has a database of its own: reads share the
  // writer there.
  if (path_.empty() || path_ == ":memory:") return Writer();
  uint64_t generation;
  {
    std::lock_guard<std::mutex> guard(readers_mutex_);
    generation = generation_.load();
    if (!idle_readers_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return Lease(this, std::move(conn), {}, generation);
    }
  }
  // Readers never create the file: the writer made it when the tables were created.
  auto opened = Connection::Open(path_, Connection::Mode::kReadWrite);
  if (!opened) return std::unexpected(opened.error());
  AttachTo(**opened, false);
  return Lease(this, std::move(*opened), {}, generation);
}

void ConnectionPool::AttachTo(Connection& conn, bool writer) const {
  for (const Attached& attached : attached_) {
    if (writer && !attached.on_writer) continue;
    // What is attached is derived data: the reads of the rest go on without it.
    if (auto st = Attach(conn, attached); !st) {
      base::Logger::Standard().Log("⚠️ " + attached.path + " cannot be read (" +
                                   st.error().message() +
                                   "); the reads that need it fail until the next start");
    }
  }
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

void ConnectionPool::RenewReaders() {
  std::vector<std::unique_ptr<Connection>> readers;
  {
    std::lock_guard<std::mutex> guard(readers_mutex_);
    readers.swap(idle_readers_);
    generation_.fetch_add(1);
  }
  // Closed as those of a replaced file are: they leave the log files to the writer.
  for (auto& reader : readers) CloseDetached(std::move(reader));
}

void ConnectionPool::Return(std::unique_ptr<Connection> conn, bool writer, uint64_t generation) {
  if (writer) {
    // The lease still holds writer_mutex_ here; it is released right after.
    writer_ = std::move(conn);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(readers_mutex_);
    if (generation != generation_.load()) {
      // A reader of the file that was deleted or replaced, or one let go by RenewReaders.
    } else if (idle_readers_.size() < max_idle_readers_) {
      idle_readers_.push_back(std::move(conn));
      return;
    }
  }
  if (generation != generation_.load()) return CloseDetached(std::move(conn));
  conn.reset();  // one reader too many: closed outside the lock
}

}  // namespace tapwise::store::sqlite
