/*
 * Keeps one shard of the index up to date from a thread of its own. Other threads leave texts and
 * notices under `mu_` and wake the worker, which does one piece of work per step: a build from
 * every row, a second reading of rows past the watermark, queued texts, or entries still waiting
 * for answers. Each piece is one transaction that also takes out deleted rows and saves the state.
 * The worker alone uses `state_` and the connection once it runs; callers wait on the copies that
 * are published after a commit.
 */
#include "store/sqlite/sqlite_search_shard.h"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/logger.h"

namespace tapwise::store::sqlite {
namespace {

// How often an idle index looks for rows deleted meanwhile, and how long it pauses after a
// commit that failed.
constexpr auto kLookEvery = std::chrono::seconds(1);
constexpr auto kFailurePause = std::chrono::milliseconds(200);

// The watermark: every record write up to `through` has its entry, but for those whose
// entries wait for their answers.
int64_t Watermark(int64_t through, const std::map<int64_t, int64_t>& waiting) {
  // With `through` 20 and rows waiting since 15 and 18, the mark is 14: a restart then reads both
  // again from the rows.
  int64_t mark = through;
  for (const auto& [rowid, seq] : waiting) mark = std::min(mark, seq - 1);
  return mark;
}

}  // namespace

base::Result<std::unique_ptr<SearchShard>> SearchShard::Open(const std::string& path,
                                                             const std::string& history_path,
                                                             Shard shard, Options options,
                                                             bool rebuild) {
  auto conn = OpenSearchIndex(path, history_path);
  if (!conn) return std::unexpected(conn.error());
  auto state = ReadSearchState(**conn);
  // Each read runs only if the one before it succeeded. The placeholder 0 carries no error, so the
  // loop below reports the read that really failed.
  auto clears = state ? HistoryClears(**conn) : base::Result<int64_t>(0);
  auto last = clears ? LastHistorySeq(**conn) : base::Result<int64_t>(0);
  for (const base::Error* error :
       {state ? nullptr : &state.error(), clears ? nullptr : &clears.error(),
        last ? nullptr : &last.error()}) {
    if (error != nullptr) return base::Fail(*error, "failed to open the search index");
  }
  if (rebuild || (state->seq != SearchState::kUnbuilt && state->clears != *clears)) {
    // Cleared while the index was behind (or told to): what it holds is built again.
    if (auto st = ResetSearchIndex(**conn); !st) {
      return base::Fail(st.error(), "failed to open the search index");
    }
    if (options.tables_renewed) options.tables_renewed();
    state = ReadSearchState(**conn);
    if (!state) return base::Fail(state.error(), "failed to open the search index");
  }
  return std::unique_ptr<SearchShard>(
      new SearchShard(std::move(*conn), *state, *last, shard, options));
}

SearchShard::SearchShard(std::unique_ptr<Connection> conn, SearchState state, int64_t last_seq,
                         Shard shard, Options options)
    : options_(options),
      shard_(shard),
      conn_(std::move(conn)),
      state_(state),
      build_seq_(last_seq) {
  {
    base::MutexLock lock(mu_);
    // Everything past the watermark at start is read again from the rows.
    reindex_ = last_seq;
    published_ = state_.seq;
    forgotten_ = state_.forgotten;
    clears_ = state_.clears;
    deleted_ = true;
  }
  // Started last, since the thread uses the members at once.
  thread_ = std::thread([this] { Run(); });
}

SearchShard::~SearchShard() { Close(Clock::now()); }

void SearchShard::Hand(SearchWrites texts, std::map<int64_t, int64_t> row_seqs, int64_t through) {
  // Declared outside the locked block, so that a long queue of texts is freed after the mutex is
  // released.
  std::deque<HandOver> dropped;
  {
    base::MutexLock lock(mu_);
    if (stop_) return;
    handed_ = std::max(handed_, through);
    // With a limit of 100 bytes and 80 queued, a hand-over of 30 empties the queue and is not
    // queued itself. One larger than the limit is treated the same even when the queue is empty.
    if (queued_bytes_ + texts.bytes() > options_.max_queued_bytes) {
      // Too much waits: the texts are read again from the rows instead.
      reindex_ = std::max(reindex_, through);
      dropped.swap(queue_);
      queued_bytes_ = 0;
    } else {
      queued_bytes_ += texts.bytes();
      queue_.push_back({std::move(texts), std::move(row_seqs), through});
    }
    work_.NotifyOne();
  }
}

void SearchShard::RowsDeleted() {
  base::MutexLock lock(mu_);
  deleted_ = true;
  work_.NotifyOne();
}

bool SearchShard::WaitIndexed(Clock::time_point deadline) {
  base::MutexLock lock(mu_);
  // Fixed on entry, so that texts handed over later do not prolong this wait.
  const int64_t target = std::max(handed_, reindex_);
  if (published_ != SearchState::kUnbuilt && published_ >= target) return true;
  // Tells the worker to write the entries that wait for answers now; they would otherwise hold the
  // watermark below the target.
  wanted_ = std::max(wanted_, target);
  work_.NotifyOne();
  while (published_ == SearchState::kUnbuilt || published_ < target) {
    if (stop_ || !moved_.WaitUntil(mu_, deadline)) {
      return published_ != SearchState::kUnbuilt && published_ >= target;
    }
  }
  return true;
}

bool SearchShard::WaitForgotten(int64_t seq, Clock::time_point deadline) {
  base::MutexLock lock(mu_);
  deleted_ = true;
  work_.NotifyOne();
  while (forgotten_ < seq) {
    if (stop_ || !moved_.WaitUntil(mu_, deadline)) return forgotten_ >= seq;
  }
  return true;
}

bool SearchShard::WaitCleared(int64_t clears, Clock::time_point deadline) {
  base::MutexLock lock(mu_);
  deleted_ = true;
  work_.NotifyOne();
  // The clear is counted as soon as the index is emptied, so the wait also lasts until the build
  // after it is done.
  while (clears_ < clears || published_ == SearchState::kUnbuilt) {
    if (stop_ || !moved_.WaitUntil(mu_, deadline)) {
      return clears_ >= clears && published_ != SearchState::kUnbuilt;
    }
  }
  return true;
}

int64_t SearchShard::Pending() const {
  base::MutexLock lock(mu_);
  const int64_t target = std::max(handed_, reindex_);
  // At least 1 even for an empty history, so that an unfinished build is never taken for a
  // complete index.
  if (published_ == SearchState::kUnbuilt) return std::max<int64_t>(target, 1);
  return std::max<int64_t>(target - published_, 0);
}

int64_t SearchShard::Forgotten() const {
  base::MutexLock lock(mu_);
  return forgotten_;
}

void SearchShard::Close(Clock::time_point deadline) {
  {
    base::MutexLock lock(mu_);
    if (!thread_.joinable()) return;
    stop_ = true;
    close_by_ = deadline;
    deleted_ = true;  // deleted rows are taken out before it stops
    work_.NotifyOne();
    moved_.NotifyAll();
  }
  // Joined without the mutex, which the worker needs to finish its step.
  thread_.join();
}

void SearchShard::Run() {
  // Named for profiles and `top -H`.
  pthread_setname_np(pthread_self(), ("search-" + std::to_string(shard_.index + 1)).c_str());
  for (;;) {
    const bool worked = Step();
    base::MutexLock lock(mu_);
    // Checked after a step, so a deadline already past still lets the step under way finish.
    // Otherwise work goes on until a step finds nothing to do.
    if (stop_ && (!worked || Clock::now() >= close_by_)) break;
    if (!worked && !stop_ && queue_.empty() && !deleted_) {
      if (!work_.WaitUntil(mu_, Clock::now() + kLookEvery)) deleted_ = true;
    }
  }
  // The log goes into the file: the readers' connections, which may close last, cannot
  // copy it back themselves (they have the file read-only).
  (void)conn_->Exec("PRAGMA main.wal_checkpoint(TRUNCATE)");
}

// Does the most urgent piece of work and returns whether there was one. A failed attempt counts as
// work too, so the caller tries again without going idle.
bool SearchShard::Step() {
  std::deque<HandOver> batch;
  bool unbuilt = state_.seq == SearchState::kUnbuilt;
  bool reindex = false;
  bool look = false;
  bool flush = false;
  {
    base::MutexLock lock(mu_);
    look = std::exchange(deleted_, false);
    reindex = !unbuilt && reindex_ > state_.seq;
    // Copied under the lock for Reindex, which runs without it.
    if (reindex) reindex_through_ = reindex_;
    size_t bytes = 0;
    // The first hand-over is taken whatever its size, or one above `commit_bytes` would never
    // leave the queue. With a limit of 10 and sizes 4, 5 and 3, the first two go together. During
    // a build or a second reading the queue is left alone.
    while (!unbuilt && !reindex && !queue_.empty() &&
           (batch.empty() || bytes + queue_.front().texts.bytes() <= options_.commit_bytes)) {
      bytes += queue_.front().texts.bytes();
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    queued_bytes_ -= bytes;
    // Not flushed while stopping: the watermark stays below the waiting rows, and the next start
    // reads them again.
    flush = !stop_ && !waiting_.empty() &&
            (wanted_ > published_ || waiting_.bytes() >= options_.max_queued_bytes / 2 ||
             Clock::now() - waiting_since_ >= options_.max_wait);
  }
  // Looked at before anything is written, since after a clear the work chosen above belongs to an
  // index that starts over.
  if (look) {
    auto cleared = ClearedSince();
    if (!cleared) Failed(cleared.error(), kFailurePause);
    if (!cleared || *cleared) return true;
  }
  if (unbuilt) {
    Build();
  } else if (reindex) {
    Reindex();
  } else if (!batch.empty()) {
    WriteHandOvers(batch);
  } else if (flush) {
    FlushWaiting();
  } else if (look) {
    // An empty body is enough here, because Commit takes out deleted rows itself.
    SearchState next = state_;
    Commit([] { return base::Status(); }, next);
  } else {
    return false;
  }
  return true;
}

base::Result<bool> SearchShard::ClearedSince() {
  auto clears = HistoryClears(*conn_);
  if (!clears) return std::unexpected(clears.error());
  if (*clears == state_.clears) return false;
  auto last = LastHistorySeq(*conn_);
  if (!last) return std::unexpected(last.error());
  if (auto st = ResetSearchIndex(*conn_); !st) return std::unexpected(st.error());
  if (options_.tables_renewed) options_.tables_renewed();
  auto state = ReadSearchState(*conn_);
  if (!state) return std::unexpected(state.error());
  // Replaced only once all the above has succeeded. After a failure the old count of clears still
  // differs from the history's, so the next look starts over.
  state_ = *state;
  build_after_ = 0;
  build_seq_ = *last;
  waiting_.Clear();
  waiting_seqs_.clear();
  Published(state_);
  return true;
}

void SearchShard::Build() {
  // What is handed over meanwhile up to build_seq_ is in the rows it reads; the rest is
  // written after it.
  int64_t after = build_after_;
  SearchState next = state_;
  const bool done = Commit(
      [&]() -> base::Status {
        auto rows = IndexRowsFrom(*conn_, &after, options_.rows_per_commit, shard_);
        if (!rows) return std::unexpected(rows.error());
        // A batch short of the limit means the last row was reached. With 200 rows and a limit of
        // 100, the third batch finds none and ends the build; until then the saved state stays
        // unbuilt.
        if (*rows < options_.rows_per_commit) next.seq = build_seq_;
        return {};
      },
      next);
  // A batch that was rolled back is read again from the same place.
  if (done) build_after_ = after;
}

void SearchShard::Reindex() {
  // The entries waiting for their answers are among the rows read again.
  waiting_.Clear();
  waiting_seqs_.clear();
  // One batch per step: the watermark moves with each commit, and Step comes back here while it is
  // below `reindex_`.
  SearchState next = state_;
  Commit(
      [&]() -> base::Status {
        auto rows = IndexRowsPast(*conn_, next, reindex_through_, options_.rows_per_commit, shard_);
        if (!rows) return std::unexpected(rows.error());
        return {};
      },
      next);
}

void SearchShard::WriteHandOvers(std::deque<HandOver>& batch) {
  SearchWrites kept;
  std::map<int64_t, int64_t> row_seqs;
  int64_t through = last_through_;
  for (HandOver& h : batch) {
    through = std::max(through, h.through);
    for (const auto& [rowid, seq] : h.row_seqs) row_seqs[rowid] = seq;
  }
  // Worked on as a copy, so a failed commit leaves the member as it was.
  std::map<int64_t, int64_t> waiting_seqs = waiting_seqs_;
  SearchState next = state_;
  const bool done = Commit(
      [&]() -> base::Status {
        for (HandOver& h : batch) {
          if (h.through <= state_.seq) continue;  // read from the rows already
          if (auto st = h.texts.WriteAnswered(*conn_, {&kept, &waiting_}); !st) return st;
          kept.Absorb(std::move(h.texts));
        }
        kept.ForEachRow([&](int64_t rowid, bool answered) {
          if (answered) {
            waiting_seqs.erase(rowid);
          } else if (auto it = row_seqs.find(rowid); it != row_seqs.end()) {
            // emplace keeps the number of a row that is already waiting, so the watermark stays
            // below its earlier write.
            waiting_seqs.emplace(rowid, it->second);
          }
        });
        // The maximum keeps the watermark from moving back below what is already saved.
        next.seq = std::max(next.seq, Watermark(through, waiting_seqs));
        return {};
      },
      next);
  if (!done) {
    // The texts are read again from the rows.
    base::MutexLock lock(mu_);
    reindex_ = std::max(reindex_, through);
    return;
  }
  // Must come before the move below, as it starts the clock for `max_wait` when nothing was
  // waiting yet.
  if (waiting_.empty()) waiting_since_ = Clock::now();
  kept.MoveUnansweredTo(waiting_);
  waiting_seqs_ = std::move(waiting_seqs);
  last_through_ = through;
}

void SearchShard::FlushWaiting() {
  SearchState next = state_;
  // With the waiting entries written, nothing holds the watermark below the last hand-over.
  next.seq = std::max(next.seq, last_through_);
  if (Commit([&] { return waiting_.Flush(*conn_); }, next)) waiting_seqs_.clear();
}

// Runs `body` in a transaction and takes over `next` if it commits. The body must change the same
// `next` that is passed here, as that object is what gets saved. On failure `state_` is untouched.
bool SearchShard::Commit(const std::function<base::Status()>& body, SearchState& next) {
  int64_t removed = 0;
  auto run = [&]() -> base::Status {
    if (auto st = conn_->Exec("BEGIN IMMEDIATE"); !st) return st;
    // Done before the body, so that a new request on a reused rowid gets its entry after the old
    // one is gone.
    auto forgot = ForgetDeletedRows(*conn_, next, options_.rows_per_commit, shard_, &removed);
    if (!forgot) return std::unexpected(forgot.error());
    if (*forgot == options_.rows_per_commit) {
      base::MutexLock lock(mu_);
      deleted_ = true;  // more are left
    }
    if (auto st = body(); !st) return st;
    // Saved with the entries in one transaction, so that after a crash the watermark never claims
    // entries that were lost.
    if (auto st = WriteSearchState(*conn_, next); !st) return st;
    return conn_->Exec("COMMIT");
  };
  if (auto st = run(); !st) {
    (void)conn_->Exec("ROLLBACK");
    Failed(st.error(), kFailurePause);
    return false;
  }
  // The deleted rows' texts leave the file before they are said to be forgotten.
  if (removed > 0) GiveIndexSpaceBack(*conn_);
  state_ = next;
  Published(state_);
  return true;
}
void SearchShard::Failed(const base::Error& error, std::chrono::milliseconds pause) {
  const auto now = Clock::now();
  // Retries come faster than once a second, so a lasting failure would otherwise flood the log.
  if (now - last_log_ >= std::chrono::seconds(1)) {
    last_log_ = now;
    base::Logger::Standard().Log("⚠️ Failed to write the search index: " + error.message());
  }
  if (pause.count() > 0) {
    base::MutexLock lock(mu_);
    // Waits on `work_` rather than sleeping, so that Close can cut the pause short.
    if (!stop_) work_.WaitUntil(mu_, now + pause);
  }
}

void SearchShard::Published(const SearchState& state) {
  base::MutexLock lock(mu_);
  published_ = state.seq;
  forgotten_ = state.forgotten;
  clears_ = state.clears;
  // The request to flush is met; left standing, it could force later entries out before their
  // answers come.
  if (wanted_ <= published_) wanted_ = 0;
  moved_.NotifyAll();
}

}  // namespace tapwise::store::sqlite
