#include "store/sqlite/sqlite_checkpointer.h"

#include <sqlite3.h>

#include <memory>
#include <system_error>
#include <utility>

namespace tapwise::store::sqlite {
namespace {

struct Pass {
  bool ok = false;
  int log_pages = 0;
  int copied_pages = 0;
};

// Passive: copies what no reader still needs and never waits for a lock. What it leaves (a
// reader on an old snapshot) is copied by a later pass.
Pass CheckpointPassive(Connection& conn) {
  Pass pass;
  pass.ok = sqlite3_wal_checkpoint_v2(conn.raw(), "main", SQLITE_CHECKPOINT_PASSIVE,
                                      &pass.log_pages, &pass.copied_pages) == SQLITE_OK;
  return pass;
}

}  // namespace

Checkpointer::Checkpointer(std::string path, std::mutex* writers, Limits limits)
    : path_(std::move(path)), writers_(writers), limits_(limits) {}

Checkpointer::~Checkpointer() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    thread = std::move(thread_);
  }
  cv_.notify_all();
  if (thread.joinable()) thread.join();
}

void Checkpointer::Attach(Connection& writer) {
  // Replaces SQLite's automatic checkpoint, which is itself such a hook.
  sqlite3_wal_hook(writer.raw(), &Checkpointer::OnCommit, this);
}

int64_t Checkpointer::completed() const {
  std::lock_guard lock(mu_);
  return completed_;
}

int Checkpointer::OnCommit(void* self_ptr, sqlite3* db, const char* name, int pages) {
  auto* self = static_cast<Checkpointer*>(self_ptr);
  if (pages >= self->limits_.inline_pages) {
    // Busy (the thread is checkpointing right now) or not, the commit itself succeeded.
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  self->NoteCommit(pages);
  return SQLITE_OK;
}

void Checkpointer::NoteCommit(int pages) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    if (!thread_.joinable()) {
      // Runs inside SQLite's commit hook, where no exception may pass: without a thread to
      // be had (a process limit), the next commit tries again.
      try {
        thread_ = std::thread(&Checkpointer::Run, this);
      } catch (const std::system_error&) {
        return;
      }
    }
    // The thread waits for the first of these; later commits need not wake it again.
    if (!dirty_) wake = dirty_ = true;
    // A log shorter than what was copied has started over. Pages appended while the last
    // checkpoint ran are no reason to run the next one at once.
    if (pages < copied_pages_) copied_pages_ = 0;
    if (pages - copied_pages_ >= limits_.wake_pages && !wanted_) wake = wanted_ = true;
  }
  if (wake) cv_.notify_one();
}

void Checkpointer::Run() {
  std::unique_ptr<Connection> conn;
  uint64_t conn_generation = 0;
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (!wanted_) {
      if (!dirty_) {
        cv_.wait(lock, [&] { return stop_ || dirty_; });
        continue;
      }
      cv_.wait_for(lock, limits_.quiet_delay, [&] { return stop_ || wanted_; });
      if (stop_) break;
    }
    wanted_ = dirty_ = false;
    lock.unlock();
    if (conn && conn_generation != generation_.load()) {
      conn->KeepLogFilesOnClose();
      conn.reset();
    }
    if (!conn) {
      conn_generation = generation_.load();
      auto opened = Connection::Open(path_, Connection::Mode::kReadWrite);
      if (opened) conn = std::move(*opened);
    }
    Pass pass;
    if (conn) pass = CheckpointPassive(*conn);
    if (pass.ok && pass.log_pages >= limits_.restart_pages && writers_ != nullptr) {
      std::lock_guard writers(*writers_);
      pass = CheckpointPassive(*conn);
    }
    lock.lock();
    if (pass.ok) {
      ++completed_;
      copied_pages_ = pass.copied_pages;
    }
  }
  if (conn && conn_generation != generation_.load()) conn->KeepLogFilesOnClose();
}

}  // namespace tapwise::store::sqlite
