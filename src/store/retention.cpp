/*
 * Deletes the oldest records in small batches until the history is within its age and size limits.
 * WithRetention wraps a backend so that commits pass straight through to it, while Maintain runs
 * one step of the pruner. A step deletes by age first and by size only when age took nothing. As
 * long as steps delete something the round stays open and the next one goes on at once; otherwise
 * the round ends and the next check waits for check_every_.
 */
#include "store/retention.h"

#include <algorithm>
#include <ctime>

#include "base/logger.h"
#include "base/time.h"

namespace tapwise::store {
namespace {

// The time `age_ns` ago as the records write theirs (the local zone, whole seconds).
std::string TimeAgo(int64_t age_ns) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(base::Now().seconds - age_ns / 1'000'000'000);
  return base::FormatRFC3339(base::FromTimespec(ts));
}

// About how many of the oldest records take the bytes above `max_bytes`, at their average
// size: at least one, at most a batch.
int64_t RecordsOver(const HistorySize& size, int64_t max_bytes) {
  // Keeps the division below from a count of zero.
  if (size.records <= 0) return 1;
  const int64_t average = std::max<int64_t>(size.bytes / size.records, 1);
  // Rounds up, so that an excess smaller than one record still counts: 1000 bytes in 10 records
  // against a bound of 750 give (250 + 99) / 100 = 3.
  return std::clamp<int64_t>((size.bytes - max_bytes + average - 1) / average, 1,
                             RetentionPruner::kBatch);
}

class PruningBackend final : public RecordBackend {
 public:
  PruningBackend(std::unique_ptr<RecordBackend> inner, std::unique_ptr<RetentionPruner> pruner)
      : inner_(std::move(inner)), pruner_(std::move(pruner)) {}

  CommitStatus CommitBatch(std::span<RecordOp> batch) override {
    return inner_->CommitBatch(batch);
  }
  bool HasDeferred() const override { return inner_->HasDeferred(); }
  bool DeferredDue() const override { return inner_->DeferredDue(); }
  CommitStatus CommitDeferred(bool everything) override {
    return inner_->CommitDeferred(everything);
  }
  int64_t DeferredRecords() const override { return inner_->DeferredRecords(); }
  bool HasMaintenance() const override { return true; }
  bool Maintain() override { return pruner_->Step(); }

 private:
  const std::unique_ptr<RecordBackend> inner_;
  const std::unique_ptr<RetentionPruner> pruner_;
};

}  // namespace

RetentionPruner::RetentionPruner(RetentionPolicy policy, std::unique_ptr<PruneTarget> target,
                                 Clock::duration check_every)
    : policy_(policy), target_(std::move(target)), check_every_(check_every) {}

bool RetentionPruner::Step() {
  // An open round skips the clock, so a backlog goes batch after batch without waiting.
  if (!in_round_ && Clock::now() < next_check_) return false;
  in_round_ = true;
  base::Result<int64_t> deleted = 0;
  if (policy_.max_age_ns > 0) {
    deleted = target_->DeleteOlderThan(TimeAgo(policy_.max_age_ns), kBatch);
  }
  // The size is measured anew in each such step, because RecordsOver only estimates from an
  // average and the last batch may have freed more or less.
  if (deleted && *deleted == 0 && policy_.max_bytes > 0) {
    auto size = target_->Size();
    if (!size) {
      deleted = std::unexpected(size.error());
    } else if (size->bytes > policy_.max_bytes) {
      deleted = target_->DeleteOldest(RecordsOver(*size, policy_.max_bytes));
    }
  }
  if (!deleted) {
    base::Logger::Standard().Log("❌ Retention could not delete old records: " +
                                 deleted.error().message());
  } else if (*deleted > 0) {
    deleted_in_round_ += *deleted;
    return true;
  }
  // A failure comes here too, so the next try waits for the next check and what earlier steps
  // deleted is still reported.
  EndRound();
  return false;
}

void RetentionPruner::EndRound() {
  in_round_ = false;
  next_check_ = Clock::now() + check_every_;
  if (deleted_in_round_ == 0) return;
  target_->GiveSpaceBack();
  base::Logger::Standard().Log("🧹 Retention deleted " + std::to_string(deleted_in_round_) +
                               " old records");
  deleted_in_round_ = 0;
}

std::unique_ptr<RecordBackend> WithRetention(std::unique_ptr<RecordBackend> inner,
                                             RetentionPolicy policy,
                                             std::unique_ptr<PruneTarget> target) {
  if (policy.empty() || target == nullptr) return inner;
  return std::make_unique<PruningBackend>(
      std::move(inner), std::make_unique<RetentionPruner>(policy, std::move(target)));
}

}  // namespace tapwise::store
