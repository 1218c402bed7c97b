// Copies the write-ahead log back into the database file on a thread of its own, so that a
// request committing on the writer never waits for a checkpoint and its two fsyncs.
//
// Attach installs a commit hook on the writer connection in place of SQLite's automatic
// checkpoint. After each commit the hook looks at the size of the log: once wake_pages have
// been added since the last checkpoint it wakes the thread, which runs a passive checkpoint
// on a connection of its own (it never blocks the writer or a reader). The thread also
// checkpoints what is left quiet_delay after a commit, so a quiet database keeps no long log.
//
// SQLite starts the log over (writes it from its beginning again, instead of growing the
// file) only when a write begins with every frame copied, which a checkpoint running beside
// a stream of commits never achieves. So once the log holds restart_pages, the thread copies
// the few frames appended during its pass once more while it holds the writers' mutex (the
// one the writers take for each statement): no commit comes in between, and the next one
// starts the log over. Should the log still reach inline_pages (a reader holding an old
// snapshot keeps frames from being copied), the writer checkpoints itself, as SQLite would.
//
// The thread starts with the first commit: a database that is never written, or one without
// a log (in memory), has none. The destructor stops and joins it. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "store/sqlite/sqlite_connection.h"

namespace tapwise::store::sqlite {

class Checkpointer {
 public:
  struct Limits {
    // Log pages added since the last checkpoint that wake the thread (SQLite's own automatic
    // checkpoint runs at 1000).
    int wake_pages = 1000;
    // Log pages from which a checkpoint ends with the writers held back for its last frames.
    // Holding them back costs the commits waiting meanwhile two fsyncs, which take from a
    // millisecond to tens of them on a busy disk, so it is done rarely: at 16000 pages (64 MiB)
    // once every few hundred large requests of a steady stream, never when requests pause.
    int restart_pages = 16000;
    // Log pages at which the writer checkpoints itself.
    int inline_pages = 32000;
    // How long a commit that leaves the log below wake_pages waits for its checkpoint.
    std::chrono::milliseconds quiet_delay{1000};
  };

  // writers: the mutex every writer of the database holds while it runs a statement; may be
  // null (the log then only starts over when commits pause).
  Checkpointer(std::string path, std::mutex* writers)
      : Checkpointer(std::move(path), writers, Limits()) {}
  Checkpointer(std::string path, std::mutex* writers, Limits limits);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Makes this checkpointer the one of `writer`, which must be a connection to the same
  // database and must not commit after the checkpointer is gone (close it first).
  void Attach(Connection& writer);

  // The file at the path was replaced: the thread lets go of its connection to the old one
  // before its next pass.
  void FileReplaced() { generation_.fetch_add(1); }

  // Checkpoints completed by the thread so far (for tests and diagnostics).
  int64_t completed() const;

 private:
  // The writer's commit hook.
  static int OnCommit(void* self, sqlite3* db, const char* name, int pages);
  void NoteCommit(int pages);
  void Run();

  const std::string path_;
  std::mutex* const writers_;
  const Limits limits_;

  mutable std::mutex mu_;  // taken after writers_, never before
  std::condition_variable cv_;
  bool stop_ = false;      // guarded by mu_
  bool wanted_ = false;    // wake_pages were added to the log; guarded by mu_
  bool dirty_ = false;     // commits since the last checkpoint began; guarded by mu_
  int copied_pages_ = 0;   // log pages the last checkpoint copied; guarded by mu_
  int64_t completed_ = 0;  // guarded by mu_
  std::thread thread_;     // started by the first commit; guarded by mu_
  std::atomic<uint64_t> generation_{0};
};

}  // namespace tapwise::store::sqlite
