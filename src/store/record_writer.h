// The recorder's writer: one thread that takes queued record operations and commits them in
// batches through a RecordBackend (group commit). Request threads never wait for the
// database: Enqueue only appends to the queue; a caller that wants its record on file before
// it answers waits for its ticket with a deadline of its own (WaitCommitted).
//
// The queue is bounded in bytes (operations waiting plus the batch being committed). A new
// request row that does not fit is dropped and counted, with at most one log line per
// second; an answer or grade is always taken (its row may be queued or on file already, and
// a record is never kept without the answer it got). A batch that fails for a transient
// reason (a lock held by another process, a full disk) is kept and tried again with growing
// pauses, so nothing queued is lost while the cause lasts; meanwhile new operations wait in
// the queue up to its bound.
//
// What the backend derives from the records it committed (facts, full-text entries, sums)
// is written by the same thread in commits of its own: after a batch when nobody waits for
// a record, else after every second batch, so that neither falls behind without bound.
// Flush waits for it too, and at Close it is written before the thread ends.
//
// Thread-safe; the members each mutex guards are marked (checked by clang's thread-safety
// analysis). The destructor flushes what is queued (see Close) and joins the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "store/record_backend.h"
#include "store/record_ops.h"
#include "store/storage_service.h"

namespace tapwise::store {

class RecordWriter {
 public:
  using Clock = std::chrono::steady_clock;
  // How often the backend's housekeeping (RecordBackend::Maintain) is offered a turn.
  static constexpr auto kMaintenanceEvery = std::chrono::seconds(1);
  // The shortest pause between two steps of housekeeping that has more to do (the pause is
  // also at least nine times the last step's time).
  static constexpr auto kMaintenanceGap = std::chrono::milliseconds(5);

  struct Options {
    size_t queue_bytes = size_t{256} << 20;
    size_t max_batch_ops = 1024;
    size_t max_batch_bytes = size_t{64} << 20;
    // How long operations nobody waits for may wait for company before they are committed.
    std::chrono::microseconds hold_unawaited{1000};
    std::chrono::milliseconds first_retry{10};
    std::chrono::milliseconds last_retry{1000};
  };

  RecordWriter(std::unique_ptr<RecordBackend> backend, Options options);
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Queues the operation. Its ticket, or 0 when it was dropped (queue full, or closed).
  uint64_t Enqueue(RecordOp op) EXCLUDES(mu_);
  // True once the operation of the ticket is settled (committed, or given up and counted as
  // dropped); false when the deadline passed first. Ticket 0 returns false at once.
  bool WaitCommitted(uint64_t ticket, Clock::time_point deadline) EXCLUDES(done_mu_);
  // Waits until everything queued before the call is committed or given up, with the work
  // the backend put off from those commits; false when the deadline passed first.
  bool Flush(Clock::time_point deadline) EXCLUDES(mu_);
  // Flushes until the deadline, then gives up what is left (counted as dropped and logged)
  // and stops the thread. Later operations are dropped. Idempotent.
  void Close(Clock::time_point deadline) EXCLUDES(mu_);

  RecordingStats Stats() const EXCLUDES(mu_);
  // Records queued, being committed, or committed with their derived data still unwritten.
  int64_t PendingDerived() const EXCLUDES(mu_);
  // True while a batch that failed for a transient reason waits to be tried again.
  bool retrying() const { return retrying_.load(std::memory_order_acquire); }

 private:
  struct Queued {
    uint64_t ticket;
    size_t bytes;
    Clock::time_point queued_at;
    RecordOp op;
  };

  void Run() EXCLUDES(mu_);
  // Commits the batch, retrying transient failures until it succeeds or the writer is told
  // to give up; an operation that can never be committed is dropped alone.
  // True when it was committed.
  bool CommitWithRetry(std::vector<RecordOp>& ops);
  void CommitOneByOne(std::vector<RecordOp>& ops);
  // False when the writer gave up meanwhile.
  bool PauseBeforeRetry(std::chrono::milliseconds pause) EXCLUDES(mu_);
  // What an error says of the writes that follow it: a lasting one (a record the database
  // refuses) stays shown until another error; a passing one (a transient failure, a full
  // queue) is shown until a commit succeeds, and errors meanwhile do not replace it (the
  // first cause stays, not what followed from it).
  enum class ErrorKind { kLasting, kPassing, kRefusal };
  // Keeps the error for Stats as its kind says and logs it; `lost` are the operations given
  // up, counted as records. Records refused at the queue and failed commits are logged at
  // most once per second each, so that neither kind keeps the other out of the log.
  void NoteError(const std::string& message, ErrorKind kind, std::span<const RecordOp> lost = {})
      EXCLUDES(mu_);
  // Counts the records of these operations that were not counted before: a row and its
  // answer given up are one record.
  void CountDropped(std::span<const RecordOp> lost) REQUIRES(mu_);
  // A commit succeeded: a passing error shown is cleared.
  void NoteSuccess() EXCLUDES(mu_);
  // Notes the batch taken for commit, ending with this ticket.
  void BeginBatch(uint64_t last_ticket) EXCLUDES(done_mu_);
  // Marks every ticket up to this one as settled and wakes the waiters of the batch (or, with
  // `everyone`, all waiters).
  void Settle(uint64_t ticket, bool everyone = false) EXCLUDES(done_mu_);
  // Writes the backend's derived data; called with mu_ held, which it releases meanwhile.
  void RunDeferred() REQUIRES(mu_);
  // One step of the backend's housekeeping, and when the next is due; called with mu_ held,
  // which it releases meanwhile.
  void RunMaintenance() REQUIRES(mu_);
  // Notes what the backend has left to derive.
  void NoteDeferred() REQUIRES(mu_);
  // Every ticket up to this one is settled and its deferred work done.
  void Complete(uint64_t ticket) EXCLUDES(done_mu_);
  bool WaitComplete(uint64_t ticket, Clock::time_point deadline) EXCLUDES(done_mu_);

  const std::unique_ptr<RecordBackend> backend_;
  const Options options_;

  mutable base::Mutex mu_;
  base::CondVar work_;                        // operations queued, or stop
  std::deque<Queued> queue_ GUARDED_BY(mu_);  //
  int64_t awaited_ GUARDED_BY(mu_) = 0;       // queued operations with `awaited`
  int64_t flushing_ GUARDED_BY(mu_) = 0;      // callers inside Flush
  size_t bytes_ GUARDED_BY(mu_) = 0;          // queued plus in the batch
  uint64_t next_ticket_ GUARDED_BY(mu_) = 1;
  // Every ticket up to this one is settled. Waiters sleep under done_mu_, apart from mu_, so
  // that waking them never holds up the queue. Each waits on the condition of the batch its
  // operation is in (the one being committed) or will be in (the next): a commit wakes only
  // the waiters it settled, not those whose operations queued meanwhile.
  base::Mutex done_mu_;
  base::CondVar batch_done_[2];                          // by the batch's number, modulo 2
  uint64_t batch_ GUARDED_BY(done_mu_) = 0;              // batches taken so far
  uint64_t batch_last_ticket_ GUARDED_BY(done_mu_) = 0;  // the last ticket of batch_
  std::atomic<uint64_t> done_ticket_{0};                 // written under done_mu_
  // Every ticket up to this one is settled and the backend's deferred work for it is done
  // (Flush waits for this); its waiters sleep on complete_ under done_mu_.
  std::atomic<uint64_t> complete_ticket_{0};  // written under done_mu_
  base::CondVar complete_;
  bool deferred_pending_ GUARDED_BY(mu_) = false;  // the backend has derived data to write
  bool deferred_due_ GUARDED_BY(mu_) = false;      // some of it should be written now
  bool deferred_skipped_ GUARDED_BY(mu_) = false;  // put off after the last batch
  int64_t deferred_records_ GUARDED_BY(mu_) = 0;   // records committed, not derived
  // The records counted as dropped, so that a row and its answer count once.
  std::unordered_set<std::string> dropped_ids_ GUARDED_BY(mu_);
  int64_t in_batch_ GUARDED_BY(mu_) = 0;
  int64_t dropped_ GUARDED_BY(mu_) = 0;
  std::string last_error_ GUARDED_BY(mu_);
  bool error_passes_ GUARDED_BY(mu_) = false;  // last_error_ is of a passing kind
  // The last lines of a failed commit and of a refused record.
  Clock::time_point next_maintenance_ GUARDED_BY(mu_){};
  Clock::time_point last_log_ GUARDED_BY(mu_){};
  Clock::time_point last_refusal_log_ GUARDED_BY(mu_){};
  bool stop_ GUARDED_BY(mu_) = false;
  bool give_up_ GUARDED_BY(mu_) = false;  // the flush deadline passed
  std::atomic<bool> retrying_{false};
  std::thread thread_;
};

}  // namespace tapwise::store
