// Retention: the oldest records pruned by age and by the size of the history, a small batch
// at a time on the recorder's writer thread, between its commits. Derived data follows the
// records as any delete takes it (the engines' delete paths).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "store/record_backend.h"

namespace tapwise::store {

struct RetentionPolicy {
  int64_t max_age_ns = 0;  // records older than this go; 0 keeps them
  int64_t max_bytes = 0;   // the oldest records go while the history is larger; 0: no bound
  bool empty() const { return max_age_ns <= 0 && max_bytes <= 0; }
};

struct HistorySize {
  int64_t bytes = 0;    // what the records take
  int64_t records = 0;  // how many there are
};

// What pruning needs of an engine. Called from the writer thread only.
class PruneTarget {
 public:
  virtual ~PruneTarget() = default;
  // Deletes at most `limit` of the oldest records older than `before` (a time as the records
  // write it); the number deleted.
  virtual base::Result<int64_t> DeleteOlderThan(const std::string& before, int64_t limit) = 0;
  // Deletes at most `limit` of the oldest records; the number deleted.
  virtual base::Result<int64_t> DeleteOldest(int64_t limit) = 0;
  // What the history takes now.
  virtual base::Result<HistorySize> Size() = 0;
  // After a round of deletes: hands freed space back where the engine can.
  virtual void GiveSpaceBack() = 0;
};

// Decides what to prune, one batch per step. Not thread-safe: the writer thread's alone.
class RetentionPruner {
 public:
  using Clock = std::chrono::steady_clock;

  RetentionPruner(RetentionPolicy policy, std::unique_ptr<PruneTarget> target,
                  Clock::duration check_every = std::chrono::seconds(30));

  // Deletes one batch if the policy asks for it and a check is due; true while more is left
  // to delete at once. Failures are logged and put off to the next check.
  bool Step();

  // The most records one step deletes.
  static constexpr int64_t kBatch = 100;

 private:
  // Ends a round that deleted something: space given back, one log line.
  void EndRound();

  const RetentionPolicy policy_;
  const std::unique_ptr<PruneTarget> target_;
  const Clock::duration check_every_;
  Clock::time_point next_check_{};
  bool in_round_ = false;
  int64_t deleted_in_round_ = 0;
};

// `inner` with a pruner that runs between its batches; `inner` itself when the policy is
// empty.
std::unique_ptr<RecordBackend> WithRetention(std::unique_ptr<RecordBackend> inner,
                                             RetentionPolicy policy,
                                             std::unique_ptr<PruneTarget> target);

}  // namespace tapwise::store
