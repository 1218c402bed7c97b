#include "store/sqlite/sqlite_facts_writer.h"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/logger.h"
#include "store/sqlite/sqlite_derived_file.h"
#include "store/sqlite/sqlite_facts.h"
#include "store/sqlite/sqlite_facts_file_sql.h"
#include "store/sqlite/sqlite_search_build.h"
#include "store/sqlite/sqlite_search_index.h"
#include "store/sqlite/sqlite_search_sql.h"

namespace tapwise::store::sqlite {
namespace {

// How often an idle writer looks for rows deleted meanwhile, and how long it pauses after a
// commit that failed.
constexpr auto kLookEvery = std::chrono::seconds(1);
constexpr auto kFailurePause = std::chrono::milliseconds(200);

void LogProgress(const char* what, int64_t done, int64_t total) {
  base::Logger::Startup().Log(std::string("⏳ ") + what + std::to_string(done) + " of " +
                              std::to_string(total) + " stored requests");
}

// Brings the file up to the history's rows: a file of another history (replaced meanwhile)
// or one that missed a clear is emptied first; a new or emptied one is filled from every
// row, any other derived again past its watermark. The state reached.
base::Result<FactsState> CatchUp(Connection& conn, const std::string& path,
                                 const config::PriceTable& prices) {
  auto state = ReadFactsState(conn);
  if (!state) return std::unexpected(state.error());
  auto marks = ReadHistoryMarks(conn);
  if (!marks) return std::unexpected(marks.error());
  const auto foreign = [&](const FactsState& facts) {
    return (!facts.history.empty() && facts.history != marks->token) ||
           facts.seq > marks->last_seq || facts.clears != marks->clears;
  };
  if (*state && foreign(**state)) {
    base::Logger::Standard().Log("⚠️ The facts file " + path +
                                 " does not match the history (it was replaced or cleared "
                                 "meanwhile); it is filled again from the stored requests");
    if (auto st = ResetFactsFile(conn); !st) return std::unexpected(st.error());
    state->reset();
  }
  auto filled = BackfillFacts(conn, prices, [](int64_t done, int64_t total) {
    LogProgress("Request facts filled in: ", done, total);
  });
  if (!filled) return std::unexpected(filled.error());
  if (!*state) {
    const FactsState fresh{marks->last_seq, marks->forgotten, marks->clears, marks->token};
    if (auto st = InImmediateTransaction(conn, [&] { return WriteFactsState(conn, fresh); }); !st) {
      return std::unexpected(st.error());
    }
    return fresh;
  }
  auto derived = DeriveAgain(conn, prices, [](int64_t done, int64_t total) {
    LogProgress("Derived data written again: ", done, total);
  });
  if (!derived) return std::unexpected(derived.error());
  auto reached = ReadFactsState(conn);
  if (!reached) return std::unexpected(reached.error());
  FactsState now = reached->value_or(**state);
  if (now.history.empty()) {
    // Copied from a history that had no name yet: they take the name it has now.
    now.history = marks->token;
    if (auto st = InImmediateTransaction(conn, [&] { return WriteFactsState(conn, now); }); !st) {
      return std::unexpected(st.error());
    }
  }
  return now;
}

}  // namespace

base::Result<std::unique_ptr<FactsWriter>> FactsWriter::Open(
    const std::string& history_path, std::shared_ptr<const config::PriceTable> prices,
    SearchIndex* index, Options options) {
  if (!prices) prices = std::make_shared<const config::PriceTable>();
  auto conn = OpenFactsFile(history_path);
  if (!conn) return std::unexpected(conn.error());
  auto state = CatchUp(**conn, FactsFilePath(history_path), *prices);
  if (!state) return base::Fail(state.error(), "failed to fill in the request facts");
  return std::unique_ptr<FactsWriter>(
      new FactsWriter(std::move(*conn), *state, std::move(prices), index, options));
}

FactsWriter::FactsWriter(std::unique_ptr<Connection> conn, FactsState state,
                         std::shared_ptr<const config::PriceTable> prices, SearchIndex* index,
                         Options options)
    : options_(options),
      prices_(std::move(prices)),
      index_(index),
      conn_(std::move(conn)),
      state_(state) {
  {
    base::MutexLock lock(mu_);
    handed_ = reread_ = published_ = state_.seq;
    forgotten_ = state_.forgotten;
    clears_ = state_.clears;
    deleted_ = true;  // rows deleted while no writer ran
  }
  thread_ = std::thread([this] { Run(); });
}

FactsWriter::~FactsWriter() { Close(Clock::now()); }

void FactsWriter::Hand(CommittedBatch batch) {
  std::deque<CommittedBatch> dropped;
  {
    base::MutexLock lock(mu_);
    if (stop_) return;  // derived again at the next start
    handed_ = std::max(handed_, batch.last_seq);
    if (queued_ops_ + batch.ops.size() > options_.max_queued_ops) {
      // Too much waits: the rows are read again from the history instead.
      reread_ = std::max(reread_, handed_);
      dropped.swap(queue_);
      queued_ops_ = 0;
    } else {
      queued_ops_ += batch.ops.size();
      queue_.push_back(std::move(batch));
    }
    work_.NotifyOne();
  }
}

void FactsWriter::RowsDeleted() {
  base::MutexLock lock(mu_);
  deleted_ = true;
  work_.NotifyOne();
}

bool FactsWriter::WaitDerived(Clock::time_point deadline) {
  base::MutexLock lock(mu_);
  const int64_t target = std::max(handed_, reread_);
  while (published_ < target) {
    if (stop_ || !moved_.WaitUntil(mu_, deadline)) return published_ >= target;
  }
  return true;
}

bool FactsWriter::WaitForgotten(int64_t seq, Clock::time_point deadline) {
  base::MutexLock lock(mu_);
  deleted_ = true;
  work_.NotifyOne();
  while (forgotten_ < seq) {
    if (stop_ || !moved_.WaitUntil(mu_, deadline)) return forgotten_ >= seq;
  }
  return true;
}

bool FactsWriter::WaitCleared(int64_t clears, Clock::time_point deadline) {
  base::MutexLock lock(mu_);
  deleted_ = true;
  work_.NotifyOne();
  while (clears_ < clears) {
    if (stop_ || !moved_.WaitUntil(mu_, deadline)) return clears_ >= clears;
  }
  return true;
}

int64_t FactsWriter::Pending() const {
  base::MutexLock lock(mu_);
  return std::max<int64_t>(std::max(handed_, reread_) - published_, 0);
}

int64_t FactsWriter::Forgotten() const {
  base::MutexLock lock(mu_);
  return forgotten_;
}

void FactsWriter::Close(Clock::time_point deadline) {
  {
    base::MutexLock lock(mu_);
    if (!thread_.joinable()) return;
    stop_ = true;
    close_by_ = deadline;
    work_.NotifyOne();
    moved_.NotifyAll();
  }
  thread_.join();
}

void FactsWriter::Run() {
  // Named for profiles and `top -H`.
  pthread_setname_np(pthread_self(), "facts");
  for (;;) {
    const bool worked = Step();
    base::MutexLock lock(mu_);
    if (stop_ && (!worked || Clock::now() >= close_by_)) break;
    if (!worked && !stop_ && queue_.empty() && !deleted_) {
      if (!work_.WaitUntil(mu_, Clock::now() + kLookEvery)) deleted_ = true;
    }
  }
  // The log goes into the file: the readers' connections, which may close last, cannot
  // copy it back themselves (they have the file read-only).
  (void)conn_->Exec("PRAGMA main.wal_checkpoint(TRUNCATE)");
}

bool FactsWriter::Step() {
  std::deque<CommittedBatch> batches;
  int64_t reread = 0;
  bool look = false;
  {
    base::MutexLock lock(mu_);
    look = std::exchange(deleted_, false);
    if (reread_ > state_.seq) reread = reread_;
    size_t ops = 0;
    while (reread == 0 && !queue_.empty() &&
           (batches.empty() || ops + queue_.front().ops.size() <= options_.ops_per_commit)) {
      ops += queue_.front().ops.size();
      batches.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    queued_ops_ -= ops;
  }
  if (!look && reread == 0 && batches.empty()) return false;
  FactsState next = state_;
  SearchWrites search;
  std::map<int64_t, int64_t> row_seqs;
  bool more_deleted = false;
  base::Status st = InImmediateTransaction(
      *conn_, [&] { return Write(batches, reread, next, search, row_seqs, more_deleted); });
  if (!st) {
    // What the batches held is read again from the rows.
    int64_t through = reread;
    for (const CommittedBatch& b : batches) through = std::max(through, b.last_seq);
    {
      base::MutexLock lock(mu_);
      reread_ = std::max(reread_, through);
      deleted_ = deleted_ || look;
    }
    Failed(st.error());
    return true;
  }
  const bool derived = next.seq > state_.seq;
  const bool removed = next.forgotten != state_.forgotten || next.clears != state_.clears;
  state_ = next;
  if (index_ != nullptr && derived) index_->Hand(std::move(search), row_seqs, next.seq);
  if (more_deleted) RowsDeleted();
  // The deleted rows' previews leave the file and its log before they are said to be gone.
  if (removed) GiveIndexSpaceBack(*conn_);
  Published(state_);
  return true;
}

base::Status FactsWriter::Write(std::deque<CommittedBatch>& batches, int64_t reread,
                                FactsState& next, SearchWrites& search,
                                std::map<int64_t, int64_t>& row_seqs, bool& more_deleted) {
  if (auto st = SeeClear(next); !st) return st;
  auto forgot = ForgetDeletedFacts(*conn_, next, options_.rows_per_commit);
  if (!forgot) return std::unexpected(forgot.error());
  more_deleted = *forgot == options_.rows_per_commit;
  if (reread > next.seq) {
    auto rows = RowsBetween(*conn_, next.seq, reread, options_.rows_per_commit);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& [rowid, seq] : *rows) {
      if (auto st = DeriveRow(*conn_, rowid, *prices_, search); !st) return st;
      next.seq = std::max(next.seq, seq);
    }
    if (static_cast<int64_t>(rows->size()) < options_.rows_per_commit) next.seq = reread;
    row_seqs = std::move(*rows);
  }
  for (const CommittedBatch& batch : batches) {
    if (batch.last_seq <= next.seq) continue;  // read from the rows already
    RecordFactsOfCommitted(*conn_, batch, *prices_, search, row_seqs);
    next.seq = batch.last_seq;
  }
  return WriteFactsState(*conn_, next);
}

base::Status FactsWriter::SeeClear(FactsState& next) {
  auto marks = ReadHistoryMarks(*conn_);
  if (!marks) return std::unexpected(marks.error());
  if (marks->clears == next.clears) return {};
  // Every fact goes; the rows the history holds now whose facts were written before were
  // stored after the clear, and are derived again (their texts are not needed: the
  // full-text index builds itself again after a clear).
  if (auto st = conn_->Exec(kClearFacts); !st) return st;
  auto rows = RowsThrough(*conn_, next.seq);
  if (!rows) return std::unexpected(rows.error());
  SearchWrites unused;
  for (int64_t rowid : *rows) {
    if (auto st = DeriveRow(*conn_, rowid, *prices_, unused); !st) return st;
  }
  next.clears = marks->clears;
  next.forgotten = marks->forgotten;
  return {};
}

void FactsWriter::Failed(const base::Error& error) {
  const auto now = Clock::now();
  if (now - last_log_ >= std::chrono::seconds(1)) {
    last_log_ = now;
    base::Logger::Standard().Log("⚠️ Failed to write the request facts: " + error.message());
  }
  base::MutexLock lock(mu_);
  if (!stop_) work_.WaitUntil(mu_, now + kFailurePause);
}

void FactsWriter::Published(const FactsState& state) {
  base::MutexLock lock(mu_);
  published_ = state.seq;
  forgotten_ = state.forgotten;
  clears_ = state.clears;
  moved_.NotifyAll();
}

}  // namespace tapwise::store::sqlite
