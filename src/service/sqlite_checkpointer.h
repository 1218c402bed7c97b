// Copies the write-ahead log back into the database file on a thread of its own, so that a
// request committing on the writer never waits for a checkpoint and its two fsyncs.
//
// Attach installs a commit hook on the writer connection in place of SQLite's automatic
// checkpoint. After each commit the hook looks at the size of the log: from wake_pages on it
// wakes the thread, which runs a passive checkpoint on a connection of its own (it never
// blocks the writer or a reader). The thread also checkpoints what is left quiet_delay after
// a commit, so a quiet database does not keep a long log. Should the log still reach
// inline_pages (the thread cannot keep up with a stream of commits), the writer checkpoints
// right away itself, as SQLite would, so the log stays bounded.
//
// The thread starts with the first wake-up: a database that is never written, or one
// without a log (in memory), has none. The destructor stops and joins it. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "service/sqlite_connection.h"

namespace tapwise::service::sqlite {

class Checkpointer {
 public:
  struct Limits {
    // Log pages at which the thread is woken (SQLite's own automatic checkpoint runs at 1000).
    int wake_pages = 1000;
    // Log pages at which the writer checkpoints itself.
    int inline_pages = 16000;
    // How long a commit that leaves the log below wake_pages waits for its checkpoint.
    std::chrono::milliseconds quiet_delay{1000};
  };

  explicit Checkpointer(std::string path) : Checkpointer(std::move(path), Limits()) {}
  Checkpointer(std::string path, Limits limits);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Makes this checkpointer the one of `writer`, which must be a connection to the same
  // database and must outlive the attachment (until it is closed or attached again).
  void Attach(Connection& writer);

  // Checkpoints completed by the thread so far (for tests and diagnostics).
  int64_t completed() const;

 private:
  // The writer's commit hook.
  static int OnCommit(void* self, sqlite3* db, const char* name, int pages);
  void NoteCommit(int pages);
  void Run();

  const std::string path_;
  const Limits limits_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;      // guarded by mu_
  bool wanted_ = false;    // the log reached wake_pages; guarded by mu_
  bool dirty_ = false;     // commits since the last checkpoint began; guarded by mu_
  int64_t completed_ = 0;  // guarded by mu_
  std::thread thread_;     // started by the first commit; guarded by mu_
};

}  // namespace tapwise::service::sqlite
