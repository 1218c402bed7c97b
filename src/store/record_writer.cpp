#include "store/record_writer.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "base/logger.h"

namespace tapwise::store {
namespace {

constexpr auto kLogInterval = std::chrono::seconds(1);

}  // namespace

RecordWriter::RecordWriter(std::unique_ptr<RecordBackend> backend, Options options)
    : backend_(std::move(backend)), options_(options), thread_(&RecordWriter::Run, this) {}

RecordWriter::~RecordWriter() { Close(Clock::now() + std::chrono::seconds(5)); }

uint64_t RecordWriter::Enqueue(RecordOp op) {
  size_t bytes = op.Bytes();
  std::unique_lock lock(mu_);
  if (stop_ || bytes_ + bytes > options_.queue_bytes) {
    ++dropped_;
    std::string why = stop_ ? "the recorder has stopped" : "the recording queue is full";
    lock.unlock();
    NoteError(why, 0, /*refused=*/true);
    return 0;
  }
  uint64_t ticket = next_ticket_++;
  bytes_ += bytes;
  // The writer sleeps while the queue is empty, and holds it a moment while nobody waits.
  bool wake = queue_.empty() || (op.awaited && awaited_ == 0);
  if (op.awaited) ++awaited_;
  queue_.push_back({ticket, bytes, Clock::now(), std::move(op)});
  lock.unlock();
  if (wake) work_.notify_one();
  return ticket;
}

bool RecordWriter::WaitCommitted(uint64_t ticket, Clock::time_point deadline) {
  if (ticket == 0) return false;
  auto settled = [&] { return done_ticket_.load(std::memory_order_acquire) >= ticket; };
  if (settled()) return true;
  std::unique_lock lock(done_mu_);
  while (!settled()) {
    // In the batch being committed, or queued for a later one (woken by the next batch's
    // commit, it looks again).
    uint64_t batch = ticket <= batch_last_ticket_ ? batch_ : batch_ + 1;
    if (batch_done_[batch % 2].wait_until(lock, deadline) == std::cv_status::timeout) {
      return settled();
    }
  }
  return true;
}

bool RecordWriter::Flush(Clock::time_point deadline) {
  uint64_t last;
  {
    std::lock_guard lock(mu_);
    last = next_ticket_ - 1;
    if (complete_ticket_.load() >= last) return true;
    ++flushing_;  // ends a hold, and puts off nothing: someone waits for everything
  }
  work_.notify_one();
  bool done = WaitCommitted(last, deadline) && WaitComplete(last, deadline);
  std::lock_guard lock(mu_);
  --flushing_;
  return done;
}

bool RecordWriter::WaitComplete(uint64_t ticket, Clock::time_point deadline) {
  std::unique_lock lock(done_mu_);
  return complete_.wait_until(lock, deadline, [&] { return complete_ticket_.load() >= ticket; });
}

void RecordWriter::Complete(uint64_t ticket) {
  {
    std::lock_guard lock(done_mu_);
    if (ticket <= complete_ticket_.load()) return;
    complete_ticket_.store(ticket);
  }
  complete_.notify_all();
}

void RecordWriter::RunDeferred(std::unique_lock<std::mutex>& lock) {
  // Everything settled so far has handed its deferred work to the backend.
  const uint64_t settled = done_ticket_.load();
  lock.unlock();
  CommitStatus committed = backend_->CommitDeferred();
  if (!committed) NoteError("failed to record: " + committed.error().error.message(), 0);
  lock.lock();
  deferred_pending_ = backend_->HasDeferred();
  if (!deferred_pending_) {
    Complete(settled);
  } else if (queue_.empty()) {
    // Failed with nothing else to do: a pause before it is tried again.
    work_.wait_for(lock, options_.first_retry, [&] { return give_up_ || !queue_.empty(); });
  }
}

void RecordWriter::Close(Clock::time_point deadline) {
  bool flushed = Flush(deadline);
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    if (!flushed) give_up_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

RecordingStats RecordWriter::Stats() const {
  std::lock_guard lock(mu_);
  return {static_cast<int64_t>(queue_.size()) + in_batch_, dropped_, last_error_, retrying()};
}

void RecordWriter::Run() {
  // Named for profiles and `top -H`.
  pthread_setname_np(pthread_self(), "recorder");
  std::unique_lock lock(mu_);
  auto ready = [&] { return stop_ || !queue_.empty() || (flushing_ > 0 && deferred_pending_); };
  const bool maintains = backend_->HasMaintenance();
  Clock::time_point next_maintenance = Clock::now() + kMaintenanceEvery;
  auto maintain = [&] {
    lock.unlock();
    const auto start = Clock::now();
    const bool more = backend_->Maintain();
    const auto took = Clock::now() - start;
    lock.lock();
    // More left: the next step after a gap nine times as long as this one took, so that
    // housekeeping holds the writer a tenth of the time at most and the commits in between
    // keep their pace.
    next_maintenance = Clock::now() + (more ? std::max<Clock::duration>(kMaintenanceGap, 9 * took)
                                            : Clock::duration(kMaintenanceEvery));
  };
  for (;;) {
    if (!maintains) {
      work_.wait(lock, ready);
    } else if (!work_.wait_until(lock, next_maintenance, ready)) {
      maintain();
      continue;
    }
    if (give_up_) break;
    if (queue_.empty()) {
      if (!deferred_pending_) break;  // stopped, with everything done
      RunDeferred(lock);
      continue;
    }
    if (awaited_ == 0 && flushing_ == 0 && !stop_) {
      // Nobody waits for what is queued (a request row, just before its answer comes): held a
      // moment, it shares one commit with its answer when that comes quickly, and a row is
      // then written once instead of being rewritten by the answer's update.
      auto until = queue_.front().queued_at + options_.hold_unawaited;
      work_.wait_until(lock, until, [&] { return stop_ || awaited_ > 0 || flushing_ > 0; });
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
    lock.unlock();
    BeginBatch(last_ticket);
    CommitWithRetry(ops);
    ops.clear();  // the texts are freed outside the lock
    lock.lock();
    in_batch_ = 0;
    bytes_ -= batch_bytes;
    Settle(last_ticket);
    // What the backend put off waits until someone waits for it, or it has waited long
    // enough.
    deferred_pending_ = backend_->HasDeferred();
    if (deferred_pending_ && (flushing_ > 0 || stop_ || backend_->DeferredDue())) {
      RunDeferred(lock);
    }
    if (!deferred_pending_) Complete(last_ticket);
    // Under a steady load the queue is never empty: housekeeping takes its turn between
    // batches.
    if (maintains && !stop_ && Clock::now() >= next_maintenance) maintain();
  }
  // Given up at the deadline of Close: what is still queued is lost, and said so.
  int64_t lost = static_cast<int64_t>(queue_.size());
  if (lost > 0) {
    queue_.clear();
    bytes_ = 0;
    dropped_ += lost;
    Settle(next_ticket_ - 1, true);
    Complete(next_ticket_ - 1);
    lock.unlock();
    base::Logger::Standard().Log("❌ Recording stopped with " + std::to_string(lost) +
                                 " records not written: " + last_error_);
  }
}

void RecordWriter::BeginBatch(uint64_t last_ticket) {
  std::lock_guard lock(done_mu_);
  ++batch_;
  batch_last_ticket_ = last_ticket;
}

void RecordWriter::Settle(uint64_t ticket, bool everyone) {
  uint64_t batch;
  {
    // Taken so that a waiter between its check and its sleep cannot miss the notification.
    std::lock_guard lock(done_mu_);
    done_ticket_.store(ticket, std::memory_order_release);
    batch = batch_;
  }
  batch_done_[batch % 2].notify_all();
  if (everyone) batch_done_[(batch + 1) % 2].notify_all();
}

void RecordWriter::CommitWithRetry(const std::vector<RecordOp>& ops) {
  std::chrono::milliseconds pause = options_.first_retry;
  for (;;) {
    CommitStatus committed = backend_->CommitBatch(ops);
    retrying_.store(!committed && committed.error().transient, std::memory_order_relaxed);
    if (committed) return;
    if (!committed.error().transient) {
      if (ops.size() == 1) {
        NoteError("failed to record: " + committed.error().error.message(), 1);
        return;
      }
      return CommitOneByOne(ops);
    }
    NoteError("failed to record (will retry): " + committed.error().error.message(), 0);
    if (!PauseBeforeRetry(pause)) {
      retrying_.store(false, std::memory_order_relaxed);
      NoteError("failed to record: " + committed.error().error.message(),
                static_cast<int64_t>(ops.size()));
      return;
    }
    pause = std::min(pause * 2, options_.last_retry);
  }
}

void RecordWriter::CommitOneByOne(const std::vector<RecordOp>& ops) {
  for (const RecordOp& op : ops) CommitWithRetry(std::vector<RecordOp>{op});
}

bool RecordWriter::PauseBeforeRetry(std::chrono::milliseconds pause) {
  std::unique_lock lock(mu_);
  work_.wait_for(lock, pause, [&] { return give_up_; });
  return !give_up_;
}

void RecordWriter::NoteError(const std::string& message, int64_t newly_dropped, bool refused) {
  std::unique_lock lock(mu_);
  dropped_ += newly_dropped;
  last_error_ = message;
  auto now = Clock::now();
  Clock::time_point& last = refused ? last_refusal_log_ : last_log_;
  if (now - last < kLogInterval) return;
  last = now;
  int64_t dropped = dropped_;
  lock.unlock();
  base::Logger::Standard().Log("❌ Recorder: " + message + " (" + std::to_string(dropped) +
                               " records dropped so far)");
}

}  // namespace tapwise::store
