// The writer of one file of the full-text index (one shard of its rows, sqlite_search_index.h):
// a thread of its own with its own connection to the file (sqlite_search_build.h), so that
// tokenising a long prompt never holds up a commit of the history. The history's writer
// hands over, after each commit of derived data, the texts its facts gathered; this thread
// writes their entries in commits of its own, each with the watermark it reaches (the last
// record write whose entry is in). A request's entry waits
// for its answer (both texts at once, sqlite_search_writes.h), and the watermark stays below
// it meanwhile.
//
// What it has not written is never lost, only late: at start, and whenever the texts handed
// over would hold more than `max_queued_bytes`, the rows past the watermark are indexed
// again from the history instead. The entries of deleted rows are taken out as the
// history's `search_forget` lists them; after a clear the index is built again from what is
// left.
//
// Thread-safe. The destructor stops the thread (see Close).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "store/sqlite/sqlite_connection.h"
#include "store/sqlite/sqlite_search_build.h"
#include "store/sqlite/sqlite_search_writes.h"

namespace tapwise::store::sqlite {

class SearchShard {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    // The texts handed over and not yet written, at most; past it they are dropped and the
    // rows read again (the same again for the entries waiting for their answers).
    size_t max_queued_bytes = size_t{16} << 20;
    // The texts one commit writes, at least one hand-over's.
    size_t commit_bytes = size_t{8} << 20;
    // Rows one commit indexes from the history, or deleted rows it takes out.
    int64_t rows_per_commit = 200;
    // How long a request's entry may wait for its answer.
    std::chrono::seconds max_wait{60};
    // Told once the index's tables were made anew (after a clear, or to be built again):
    // the readers that opened the old ones must let them go.
    std::function<void()> tables_renewed;
  };

  // The shard's file at `path` for the history at `history_path` (migrated already); with
  // `rebuild` its entries are dropped and built again from every row. Opening never fails
  // for the index's own sake: a missing or unreadable file is made anew.
  static base::Result<std::unique_ptr<SearchShard>> Open(const std::string& path,
                                                         const std::string& history_path,
                                                         Shard shard, Options options,
                                                         bool rebuild);
  ~SearchShard();
  SearchShard(const SearchShard&) = delete;
  SearchShard& operator=(const SearchShard&) = delete;

  // From the history's writer, once derived data up to record write `through` is committed:
  // the texts its facts gathered and, by rowid, the write numbers of the new rows among them.
  void Hand(SearchWrites texts, std::map<int64_t, int64_t> row_seqs, int64_t through) EXCLUDES(mu_);
  // Rows were deleted or the history cleared: their entries are taken out soon.
  void RowsDeleted() EXCLUDES(mu_);
  // Waits until every record write handed over before the call has its entry (entries that
  // wait for their answers are written without them); false when the deadline passed first.
  bool WaitIndexed(Clock::time_point deadline) EXCLUDES(mu_);
  // Waits until the entries of the deleted rows up to `seq` of search_forget are out and
  // their space given back; false when the deadline passed first.
  bool WaitForgotten(int64_t seq, Clock::time_point deadline) EXCLUDES(mu_);
  // Waits until the index has let go of what the history held before its clear number
  // `clears` (sqlite_search_sql.h) and is built again; false when the deadline passed first.
  bool WaitCleared(int64_t clears, Clock::time_point deadline) EXCLUDES(mu_);
  // Record writes handed over (or found at start) whose entries are not written yet.
  int64_t Pending() const EXCLUDES(mu_);
  // The last deleted row of search_forget whose entry is out (the history may drop it).
  int64_t Forgotten() const EXCLUDES(mu_);
  // Writes what is queued until the deadline, then stops the thread; what is left is
  // indexed from the rows at the next start. Idempotent.
  void Close(Clock::time_point deadline) EXCLUDES(mu_);

 private:
  struct HandOver {
    SearchWrites texts;
    std::map<int64_t, int64_t> row_seqs;
    int64_t through = 0;
  };

  SearchShard(std::unique_ptr<Connection> conn, SearchState state, int64_t last_seq, Shard shard,
              Options options);
  void Run() EXCLUDES(mu_);
  // One commit of the work most due; false when there was none.
  bool Step() EXCLUDES(mu_);
  // The history was cleared since the index was built: it is dropped, to be built again.
  base::Result<bool> ClearedSince() EXCLUDES(mu_);
  // The steps: a part of a build from every row, of the rows read again past the
  // watermark, the texts handed over, the entries that waited for their answers.
  void Build() EXCLUDES(mu_);
  void Reindex() EXCLUDES(mu_);
  void WriteHandOvers(std::deque<HandOver>& batch) EXCLUDES(mu_);
  void FlushWaiting() EXCLUDES(mu_);
  // Runs `body` in an IMMEDIATE transaction that takes out deleted rows' entries first and
  // writes the state `next` (which they move on) last; true when it was committed, false
  // when it failed (logged, and after a pause).
  bool Commit(const std::function<base::Status()>& body, SearchState& next) EXCLUDES(mu_);
  void Failed(const base::Error& error, std::chrono::milliseconds pause) EXCLUDES(mu_);
  void Published(const SearchState& state) EXCLUDES(mu_);

  Options options_;
  const Shard shard_;
  std::unique_ptr<Connection> conn_;  // the index thread's alone
  SearchState state_;                 // as committed; the index thread's alone
  int64_t build_after_ = 0;           // the last rowid of a build from every row
  int64_t build_seq_ = 0;             // the history's last record write when the build began
  int64_t reindex_through_ = 0;       // the bound of the rows being read again
  int64_t last_through_ = 0;          // the last record write of the texts written
  Clock::time_point last_log_{};      // of a failed commit
  // The entries waiting for their answers, the write numbers of their records, and since
  // when the oldest has waited; the index thread's alone.
  SearchWrites waiting_;
  std::map<int64_t, int64_t> waiting_seqs_;
  Clock::time_point waiting_since_;

  mutable base::Mutex mu_;
  base::CondVar work_;   // something to do, or stop
  base::CondVar moved_;  // the watermark moved
  std::deque<HandOver> queue_ GUARDED_BY(mu_);
  size_t queued_bytes_ GUARDED_BY(mu_) = 0;
  int64_t handed_ GUARDED_BY(mu_) = 0;     // the last record write handed over
  int64_t reindex_ GUARDED_BY(mu_) = 0;    // rows up to this record write are read again
  int64_t published_ GUARDED_BY(mu_) = 0;  // state_.seq as committed
  int64_t forgotten_ GUARDED_BY(mu_) = 0;  // state_.forgotten as committed
  int64_t clears_ GUARDED_BY(mu_) = 0;     // state_.clears as committed
  int64_t wanted_ GUARDED_BY(mu_) = 0;     // a reader waits for this record write
  bool deleted_ GUARDED_BY(mu_) = false;   // rows were deleted since the last look
  bool stop_ GUARDED_BY(mu_) = false;
  Clock::time_point close_by_ GUARDED_BY(mu_){};
  std::thread thread_;
};

}  // namespace tapwise::store::sqlite
