#include "store/record_writer.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "base/logger.h"

namespace tapwise::store {
namespace {

constexpr auto kLogInterval = std::chrono::seconds(1);
// The ids of dropped records kept to count each record once; past this they start again.
constexpr size_t kDroppedIdsKept = 4096;

const std::string& RecordID(const RecordOp& op) {
  return op.kind == RecordOp::Kind::kInsertRequest ? op.row.id : op.id;
}

}  // namespace

RecordWriter::RecordWriter(std::unique_ptr<RecordBackend> backend, Options options)
    : backend_(std::move(backend)), options_(options), thread_(&RecordWriter::Run, this) {}

RecordWriter::~RecordWriter() { Close(Clock::now() + std::chrono::seconds(5)); }

uint64_t RecordWriter::Enqueue(RecordOp op) {
  size_t bytes = op.Bytes();
  base::MutexLock lock(mu_);
  // Only a new row is refused for room: what follows a row already taken belongs to it.
  const bool over =
      op.kind == RecordOp::Kind::kInsertRequest && bytes_ + bytes > options_.queue_bytes;
  if (stop_ || over) {
    std::string why = stop_ ? "the recorder has stopped" : "the recording queue is full";
    lock.Unlock();
    NoteError(why, ErrorKind::kRefusal, std::span<const RecordOp>(&op, 1));
    return 0;
  }
  uint64_t ticket = next_ticket_++;
  bytes_ += bytes;
  // The writer sleeps while the queue is empty, and holds it a moment while nobody waits.
  bool wake = queue_.empty() || (op.awaited && awaited_ == 0);
  if (op.awaited) ++awaited_;
  queue_.push_back({ticket, bytes, Clock::now(), std::move(op)});
  lock.Unlock();
  if (wake) work_.NotifyOne();
  return ticket;
}

bool RecordWriter::WaitCommitted(uint64_t ticket, Clock::time_point deadline) {
  if (ticket == 0) return false;
  auto settled = [&] { return done_ticket_.load(std::memory_order_acquire) >= ticket; };
  if (settled()) return true;
  base::MutexLock lock(done_mu_);
  while (!settled()) {
    // In the batch being committed, or queued for a later one (woken by the next batch's
    // commit, it looks again).
    uint64_t batch = ticket <= batch_last_ticket_ ? batch_ : batch_ + 1;
    if (!batch_done_[batch % 2].WaitUntil(done_mu_, deadline)) return settled();
  }
  return true;
}

bool RecordWriter::Flush(Clock::time_point deadline) {
  uint64_t last;
  {
    base::MutexLock lock(mu_);
    last = next_ticket_ - 1;
    if (complete_ticket_.load() >= last) return true;
    ++flushing_;  // ends a hold, and puts off nothing: someone waits for everything
  }
  work_.NotifyOne();
  bool done = WaitCommitted(last, deadline) && WaitComplete(last, deadline);
  base::MutexLock lock(mu_);
  --flushing_;
  return done;
}

bool RecordWriter::WaitComplete(uint64_t ticket, Clock::time_point deadline) {
  base::MutexLock lock(done_mu_);
  while (complete_ticket_.load() < ticket) {
    if (!complete_.WaitUntil(done_mu_, deadline)) return complete_ticket_.load() >= ticket;
  }
  return true;
}

void RecordWriter::Complete(uint64_t ticket) {
  {
    base::MutexLock lock(done_mu_);
    if (ticket <= complete_ticket_.load()) return;
    complete_ticket_.store(ticket);
  }
  complete_.NotifyAll();
}

void RecordWriter::RunMaintenance() {
  mu_.Unlock();
  const auto start = Clock::now();
  const bool more = backend_->Maintain();
  const auto took = Clock::now() - start;
  mu_.Lock();
  // More left: the next step after a gap nine times as long as this one took, so that
  // housekeeping holds the writer a tenth of the time at most and the commits in between keep
  // their pace.
  next_maintenance_ = Clock::now() + (more ? std::max<Clock::duration>(kMaintenanceGap, 9 * took)
                                           : Clock::duration(kMaintenanceEvery));
}

void RecordWriter::RunDeferred() {
  // Everything settled so far has handed its derived data to the backend.
  const uint64_t settled = done_ticket_.load();
  const bool everything = flushing_ > 0 || stop_;
  mu_.Unlock();
  CommitStatus committed = backend_->CommitDeferred(everything);
  if (committed) {
    NoteSuccess();
  } else {
    // A passing failure is tried again, as a batch's is, and says so alike: whichever of the
    // two meets an outage first is the cause shown.
    const bool transient = committed.error().transient;
    NoteError(std::string(transient ? "failed to record derived data (will retry): "
                                    : "failed to record derived data: ") +
                  committed.error().error.message(),
              transient ? ErrorKind::kPassing : ErrorKind::kLasting);
  }
  mu_.Lock();
  deferred_skipped_ = false;
  NoteDeferred();
  if (!deferred_pending_) {
    Complete(settled);
  } else if (queue_.empty() && !committed) {
    // Failed with nothing else to do: a pause before it is tried again.
    const auto until = Clock::now() + options_.first_retry;
    while (!give_up_ && queue_.empty() && work_.WaitUntil(mu_, until)) {
    }
  }
}

void RecordWriter::NoteDeferred() {
  deferred_pending_ = backend_->HasDeferred();
  deferred_due_ = deferred_pending_ && backend_->DeferredDue();
  deferred_records_ = backend_->DeferredRecords();
}

void RecordWriter::Close(Clock::time_point deadline) {
  bool flushed = Flush(deadline);
  {
    base::MutexLock lock(mu_);
    stop_ = true;
    if (!flushed) give_up_ = true;
  }
  work_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

RecordingStats RecordWriter::Stats() const {
  base::MutexLock lock(mu_);
  return {static_cast<int64_t>(queue_.size()) + in_batch_, dropped_, last_error_, retrying()};
}

int64_t RecordWriter::PendingDerived() const {
  base::MutexLock lock(mu_);
  return static_cast<int64_t>(queue_.size()) + in_batch_ + deferred_records_;
}

void RecordWriter::Run() {
  // Named for profiles and `top -H`.
  pthread_setname_np(pthread_self(), "recorder");
  base::MutexLock lock(mu_);
  const bool maintains = backend_->HasMaintenance();
  next_maintenance_ = Clock::now() + kMaintenanceEvery;
  for (;;) {
    bool housekeeping_due = false;
    while (!stop_ && queue_.empty() && !(deferred_pending_ && (flushing_ > 0 || deferred_due_))) {
      if (!maintains) {
        work_.Wait(mu_);
      } else if (!work_.WaitUntil(mu_, next_maintenance_) && Clock::now() >= next_maintenance_) {
        housekeeping_due = true;
        break;
      }
    }
    if (housekeeping_due) {
      RunMaintenance();
      continue;
    }
    if (give_up_) break;
    if (queue_.empty()) {
      if (!deferred_pending_) break;  // stopped, with everything done
      RunDeferred();
      continue;
    }
    if (awaited_ == 0 && flushing_ == 0 && !stop_) {
      // Nobody waits for what is queued (a request row, just before its answer comes): held a
      // moment, it shares one commit with its answer when that comes quickly, and a row is
      // then written once instead of being rewritten by the answer's update.
      auto until = queue_.front().queued_at + options_.hold_unawaited;
      while (!stop_ && awaited_ == 0 && flushing_ == 0 && work_.WaitUntil(mu_, until)) {
      }
    }
    // Everything queued so far, up to the batch limits: the operations that arrived while the
    // last batch was committing share this commit.
    std::vector<RecordOp> ops;
    size_t batch_bytes = 0;
    uint64_t last_ticket = 0;
    while (!queue_.empty() && ops.size() < options_.max_batch_ops &&
           (ops.empty() || batch_bytes + queue_.front().bytes <= options_.max_batch_bytes)) {
      batch_bytes += queue_.front().bytes;
      if (queue_.front().op.awaited) --awaited_;
      last_ticket = queue_.front().ticket;
      ops.push_back(std::move(queue_.front().op));
      queue_.pop_front();
    }
    in_batch_ = static_cast<int64_t>(ops.size());
    lock.Unlock();
    BeginBatch(last_ticket);
    CommitWithRetry(ops);
    ops.clear();  // the texts are freed outside the lock
    lock.Lock();
    in_batch_ = 0;
    bytes_ -= batch_bytes;
    Settle(last_ticket);
    // The derived data follows when nobody waits for a record, and else after every second
    // batch; what may wait for company (texts waiting for their answers) waits until someone
    // waits for it.
    NoteDeferred();
    if (deferred_pending_ &&
        (flushing_ > 0 || stop_ || (deferred_due_ && (awaited_ == 0 || deferred_skipped_)))) {
      RunDeferred();
    } else {
      deferred_skipped_ = deferred_due_;
    }
    if (!deferred_pending_) Complete(last_ticket);
    // Under a steady load the queue is never empty: housekeeping takes its turn between
    // batches.
    if (maintains && !stop_ && Clock::now() >= next_maintenance_) RunMaintenance();
  }
  // Given up at the deadline of Close: what is still queued is lost, and said so.
  int64_t lost = static_cast<int64_t>(queue_.size());
  if (lost > 0) {
    std::vector<RecordOp> ops;
    for (Queued& q : queue_) ops.push_back(std::move(q.op));
    CountDropped(ops);
    queue_.clear();
    bytes_ = 0;
    Settle(next_ticket_ - 1, true);
    Complete(next_ticket_ - 1);
    const std::string why = last_error_;
    lock.Unlock();
    base::Logger::Standard().Log("❌ Recording stopped with " + std::to_string(lost) +
                                 " records not written: " + why);
  }
}

void RecordWriter::BeginBatch(uint64_t last_ticket) {
  base::MutexLock lock(done_mu_);
  ++batch_;
  batch_last_ticket_ = last_ticket;
}

void RecordWriter::Settle(uint64_t ticket, bool everyone) {
  uint64_t batch;
  {
    // Taken so that a waiter between its check and its sleep cannot miss the notification.
    base::MutexLock lock(done_mu_);
    done_ticket_.store(ticket, std::memory_order_release);
    batch = batch_;
  }
  batch_done_[batch % 2].NotifyAll();
  if (everyone) batch_done_[(batch + 1) % 2].NotifyAll();
}

bool RecordWriter::CommitWithRetry(std::vector<RecordOp>& ops) {
  std::chrono::milliseconds pause = options_.first_retry;
  for (;;) {
    CommitStatus committed = backend_->CommitBatch(ops);
    if (!committed && committed.error().transient) {
      // The cause is noted before the retry shows, so that what follows from it (a full
      // queue) can never be taken for it.
      NoteError("failed to record (will retry): " + committed.error().error.message(),
                ErrorKind::kPassing);
    }
    retrying_.store(!committed && committed.error().transient, std::memory_order_release);
    if (committed) {
      NoteSuccess();
      return true;
    }
    if (!committed.error().transient) {
      if (ops.size() == 1) {
        NoteError("failed to record: " + committed.error().error.message(), ErrorKind::kLasting,
                  ops);
        return false;
      }
      CommitOneByOne(ops);
      return false;
    }
    if (!PauseBeforeRetry(pause)) {
      retrying_.store(false, std::memory_order_relaxed);
      NoteError("failed to record: " + committed.error().error.message(), ErrorKind::kPassing, ops);
      return false;
    }
    pause = std::min(pause * 2, options_.last_retry);
  }
}

void RecordWriter::CommitOneByOne(std::vector<RecordOp>& ops) {
  std::vector<RecordOp> one(1);
  for (RecordOp& op : ops) {
    one[0] = std::move(op);
    CommitWithRetry(one);
  }
}

bool RecordWriter::PauseBeforeRetry(std::chrono::milliseconds pause) {
  base::MutexLock lock(mu_);
  const auto until = Clock::now() + pause;
  while (!give_up_ && work_.WaitUntil(mu_, until)) {
  }
  return !give_up_;
}

void RecordWriter::CountDropped(std::span<const RecordOp> lost) {
  for (const RecordOp& op : lost) {
    if (dropped_ids_.size() >= kDroppedIdsKept) dropped_ids_.clear();
    if (dropped_ids_.insert(RecordID(op)).second) ++dropped_;
  }
}

void RecordWriter::NoteSuccess() {
  base::MutexLock lock(mu_);
  if (error_passes_) last_error_.clear();
  error_passes_ = false;
}

void RecordWriter::NoteError(const std::string& message, ErrorKind kind,
                             std::span<const RecordOp> lost) {
  base::MutexLock lock(mu_);
  CountDropped(lost);
  // While a passing cause lasts, what follows from it (a full queue) does not hide it.
  if (!error_passes_ || last_error_.empty()) {
    last_error_ = message;
    error_passes_ = kind != ErrorKind::kLasting;
  }
  const bool refused = kind == ErrorKind::kRefusal;
  auto now = Clock::now();
  Clock::time_point& last = refused ? last_refusal_log_ : last_log_;
  if (now - last < kLogInterval) return;
  last = now;
  int64_t dropped = dropped_;
  lock.Unlock();
  base::Logger::Standard().Log("❌ Recorder: " + message + " (" + std::to_string(dropped) +
                               " records dropped so far)");
}

}  // namespace tapwise::store
