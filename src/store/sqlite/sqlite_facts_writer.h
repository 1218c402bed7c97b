// The writer of the facts' file (sqlite_facts_file.h): a thread of its own with its own
// connection, so that the history's writer commits records alone and never waits for their
// request facts, Agent calls and session sums. The history's writer hands over each batch
// it committed; this thread writes their facts in commits of its own, each with the
// watermark it reaches (the last record write whose facts are in), and then hands the texts
// they gathered to the full-text index.
//
// What it has not written is never lost, only late: at start the rows past the watermark are
// derived again from the history (Open, before the first record is written), and when the
// batches handed over would hold more than `max_queued_ops` operations, or a commit fails,
// those batches are let go and their rows read again from the history instead. The facts of
// deleted rows are taken out as the history's `search_forget` lists them; after a clear every
// fact goes, and the rows stored since are read again.
//
// Thread-safe. The destructor stops the thread (see Close).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "config/pricing.h"
#include "store/sqlite/sqlite_batch_facts.h"
#include "store/sqlite/sqlite_connection.h"
#include "store/sqlite/sqlite_facts_file.h"

namespace tapwise::store::sqlite {

class SearchIndex;

class FactsWriter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    // Operations handed over and not yet written, at most; past it they are let go and
    // their rows read again from the history.
    size_t max_queued_ops = 65536;
    // The operations one commit writes, at least one batch's.
    size_t ops_per_commit = 2048;
    // Rows one commit reads again from the history, or deleted rows it lets go.
    int64_t rows_per_commit = 200;
  };

  // The facts' file of the history at `history_path` (migrated already), brought up to the
  // history's rows before it returns: filled from every row when new, else derived again past
  // its watermark (progress logged). `index` (may be null) receives the texts for the
  // full-text index and must outlive the writer.
  static base::Result<std::unique_ptr<FactsWriter>> Open(
      const std::string& history_path, std::shared_ptr<const config::PriceTable> prices,
      SearchIndex* index, Options options);
  ~FactsWriter();
  FactsWriter(const FactsWriter&) = delete;
  FactsWriter& operator=(const FactsWriter&) = delete;

  // From the history's writer, once the batch is committed.
  void Hand(CommittedBatch batch) EXCLUDES(mu_);
  // Rows were deleted or the history cleared: their facts are taken out soon.
  void RowsDeleted() EXCLUDES(mu_);
  // Waits until every record handed over before the call has its facts; false when the
  // deadline passed first.
  bool WaitDerived(Clock::time_point deadline) EXCLUDES(mu_);
  // Waits until the facts of the deleted rows up to `seq` of search_forget are out.
  bool WaitForgotten(int64_t seq, Clock::time_point deadline) EXCLUDES(mu_);
  // Waits until the facts have let go of what the history held before its clear `clears`.
  bool WaitCleared(int64_t clears, Clock::time_point deadline) EXCLUDES(mu_);
  // Record writes handed over whose facts are not written yet.
  int64_t Pending() const EXCLUDES(mu_);
  // The last deleted row of search_forget whose facts are out.
  int64_t Forgotten() const EXCLUDES(mu_);
  // Writes what is handed over until the deadline, then stops the thread; what is left is
  // derived again at the next start. Idempotent.
  void Close(Clock::time_point deadline) EXCLUDES(mu_);

 private:
  FactsWriter(std::unique_ptr<Connection> conn, FactsState state,
              std::shared_ptr<const config::PriceTable> prices, SearchIndex* index,
              Options options);
  void Run() EXCLUDES(mu_);
  // One commit of what is due; false when nothing was.
  bool Step() EXCLUDES(mu_);
  // The body of a commit: a clear seen, deleted rows let go, rows read again through
  // `reread`, the batches. What they gather for the full-text index goes to `search` and
  // `row_seqs`; `more_deleted` is set when deleted rows are left for the next commit.
  base::Status Write(std::deque<CommittedBatch>& batches, int64_t reread, FactsState& next,
                     SearchWrites& search, std::map<int64_t, int64_t>& row_seqs,
                     bool& more_deleted);
  base::Status SeeClear(FactsState& next);
  void Failed(const base::Error& error) EXCLUDES(mu_);
  void Published(const FactsState& state) EXCLUDES(mu_);

  const Options options_;
  const std::shared_ptr<const config::PriceTable> prices_;
  SearchIndex* const index_;
  std::unique_ptr<Connection> conn_;  // the facts thread's alone
  FactsState state_;                  // as committed; the facts thread's alone
  Clock::time_point last_log_{};      // of a failed commit

  mutable base::Mutex mu_;
  base::CondVar work_;   // something to do, or stop
  base::CondVar moved_;  // the state moved
  std::deque<CommittedBatch> queue_ GUARDED_BY(mu_);
  size_t queued_ops_ GUARDED_BY(mu_) = 0;
  int64_t handed_ GUARDED_BY(mu_) = 0;     // the last record write handed over
  int64_t reread_ GUARDED_BY(mu_) = 0;     // rows up to this record write are read again
  int64_t published_ GUARDED_BY(mu_) = 0;  // state_.seq as committed
  int64_t forgotten_ GUARDED_BY(mu_) = 0;  // state_.forgotten as committed
  int64_t clears_ GUARDED_BY(mu_) = 0;     // state_.clears as committed
  bool deleted_ GUARDED_BY(mu_) = false;   // rows may have been deleted since the last look
  bool stop_ GUARDED_BY(mu_) = false;
  Clock::time_point close_by_ GUARDED_BY(mu_){};
  std::thread thread_;
};

}  // namespace tapwise::store::sqlite
