// The recorder's writer: one thread that takes queued record operations and commits them in
// batches through a RecordBackend (group commit). Request threads never wait for the
// database: Enqueue only appends to the queue; a caller that wants its record on file before
// it answers waits for its ticket with a deadline of its own (WaitCommitted).
//
// The queue is bounded in bytes (operations waiting plus the batch being committed). An
// operation that does not fit is dropped and counted, with at most one log line per second.
// A batch that fails for a transient reason (a lock held by another process, a full disk) is
// kept and tried again with growing pauses, so nothing queued is lost while the cause lasts;
// meanwhile new operations wait in the queue up to its bound.
//
// A backend may put work off from its batches (SQLite's full-text entries of requests whose
// answers have not come): the writer has it committed before a Flush returns, at Close, and
// when the backend says it has waited long enough.
//
// Thread-safe. The destructor flushes what is queued (see Close) and joins the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  uint64_t Enqueue(RecordOp op);
  // True once the operation of the ticket is settled (committed, or given up and counted as
  // dropped); false when the deadline passed first. Ticket 0 returns false at once.
  bool WaitCommitted(uint64_t ticket, Clock::time_point deadline);
  // Waits until everything queued before the call is committed or given up, with the work
  // the backend put off from those commits; false when the deadline passed first.
  bool Flush(Clock::time_point deadline);
  // Flushes until the deadline, then gives up what is left (counted as dropped and logged)
  // and stops the thread. Later operations are dropped. Idempotent.
  void Close(Clock::time_point deadline);

  RecordingStats Stats() const;
  // True while a batch that failed for a transient reason waits to be tried again.
  bool retrying() const { return retrying_.load(std::memory_order_relaxed); }

 private:
  struct Queued {
    uint64_t ticket;
    size_t bytes;
    Clock::time_point queued_at;
    RecordOp op;
  };

  void Run();
  // Commits the batch, retrying transient failures until it succeeds or the writer is told
  // to give up; an operation that can never be committed is dropped alone.
  void CommitWithRetry(const std::vector<RecordOp>& ops);
  void CommitOneByOne(const std::vector<RecordOp>& ops);
  // False when the writer gave up meanwhile.
  bool PauseBeforeRetry(std::chrono::milliseconds pause);
  // Keeps the error for Stats and logs it. Records refused at the queue (`refused`) and
  // failed commits are logged at most once per second each, so that neither kind keeps the
  // other out of the log.
  void NoteError(const std::string& message, int64_t newly_dropped, bool refused = false);
  // Notes the batch taken for commit, ending with this ticket.
  void BeginBatch(uint64_t last_ticket);
  // Marks every ticket up to this one as settled and wakes the waiters of the batch (or, with
  // `everyone`, all waiters).
  void Settle(uint64_t ticket, bool everyone = false);
  // Commits what the backend put off; called with mu_ held, which it releases meanwhile.
  void RunDeferred(std::unique_lock<std::mutex>& lock);
  // Every ticket up to this one is settled and its deferred work done.
  void Complete(uint64_t ticket);
  bool WaitComplete(uint64_t ticket, Clock::time_point deadline);

  const std::unique_ptr<RecordBackend> backend_;
  const Options options_;

  mutable std::mutex mu_;
  std::condition_variable work_;  // operations queued, or stop
  std::deque<Queued> queue_;      // guarded by mu_
  int64_t awaited_ = 0;           // queued operations with `awaited`; guarded by mu_
  int64_t flushing_ = 0;          // callers inside Flush; guarded by mu_
  size_t bytes_ = 0;              // queued plus in the batch; guarded by mu_
  uint64_t next_ticket_ = 1;      // guarded by mu_
  // Every ticket up to this one is settled. Waiters sleep under done_mu_, apart from mu_, so
  // that waking them never holds up the queue. Each waits on the condition of the batch its
  // operation is in (the one being committed) or will be in (the next): a commit wakes only
  // the waiters it settled, not those whose operations queued meanwhile.
  std::mutex done_mu_;
  std::condition_variable batch_done_[2];  // by the batch's number, modulo 2
  uint64_t batch_ = 0;                     // batches taken so far; guarded by done_mu_
  uint64_t batch_last_ticket_ = 0;         // the last ticket of batch_; guarded by done_mu_
  std::atomic<uint64_t> done_ticket_{0};
  // Every ticket up to this one is settled and the backend's deferred work for it is done
  // (Flush waits for this); its waiters sleep on complete_ under done_mu_.
  std::atomic<uint64_t> complete_ticket_{0};
  std::condition_variable complete_;
  bool deferred_pending_ = false;         // the backend has work put off; guarded by mu_
  int64_t in_batch_ = 0;                  // guarded by mu_
  int64_t dropped_ = 0;                   // guarded by mu_
  std::string last_error_;                // guarded by mu_
  Clock::time_point last_log_{};          // the last line of a failed commit; guarded by mu_
  Clock::time_point last_refusal_log_{};  // the last line of a refused record; guarded by mu_
  bool stop_ = false;                     // guarded by mu_
  bool give_up_ = false;                  // the flush deadline passed; guarded by mu_
  std::atomic<bool> retrying_{false};
  std::thread thread_;
};

}  // namespace tapwise::store
