#include "store/record_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"

namespace tapwise::store {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A backend that keeps what it commits, and fails as it is told: transiently for the first
// `transient_failures` calls, and permanently for any batch holding an id in `refused`.
class FakeBackend final : public RecordBackend {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<std::string> committed;  // ids, in commit order
    std::vector<size_t> batch_sizes;
    int transient_failures = 0;
    std::string refused;
    std::string failure = "database is locked";  // the transient failures' message
    std::chrono::milliseconds delay{0};
    // Each committed batch leaves deferred work; CommitDeferred waits while `hold_deferred`.
    bool defers = false;
    bool due = false;  // the deferred work is due at once, not only when flushed
    bool hold_deferred = false;
    std::condition_variable released;
    int deferred_left = 0;
    std::vector<std::string> deferred;  // the ids whose deferred work is done, in order
  };

  explicit FakeBackend(Shared& shared) : s_(shared) {}

  CommitStatus CommitBatch(std::span<RecordOp> batch) override {
    std::this_thread::sleep_for(s_.delay);
    std::lock_guard lock(s_.mu);
    if (s_.transient_failures > 0) {
      --s_.transient_failures;
      return std::unexpected(CommitError{base::Error(s_.failure), true});
    }
    for (const RecordOp& op : batch) {
      if (op.id == s_.refused) {
        return std::unexpected(CommitError{base::Error("string or blob too big"), false});
      }
    }
    s_.batch_sizes.push_back(batch.size());
    for (const RecordOp& op : batch) s_.committed.push_back(op.id);
    if (s_.defers) s_.deferred_left += static_cast<int>(batch.size());
    return {};
  }

  bool HasDeferred() const override {
    std::lock_guard lock(s_.mu);
    return s_.deferred_left > 0;
  }

  bool DeferredDue() const override {
    std::lock_guard lock(s_.mu);
    return s_.due && s_.deferred_left > 0;
  }

  int64_t DeferredRecords() const override {
    std::lock_guard lock(s_.mu);
    return s_.deferred_left;
  }

  CommitStatus CommitDeferred(bool) override {
    std::unique_lock lock(s_.mu);
    s_.released.wait(lock, [&] { return !s_.hold_deferred; });
    const size_t done = s_.committed.size() - static_cast<size_t>(s_.deferred_left);
    s_.deferred.insert(s_.deferred.end(), s_.committed.begin() + done, s_.committed.end());
    s_.deferred_left = 0;
    return {};
  }

 private:
  Shared& s_;
};

// An answer for the record `id`.
RecordOp Op(const std::string& id, size_t payload = 0) {
  RecordOp op;
  op.kind = RecordOp::Kind::kSetResponse;
  op.id = id;
  op.json = std::string(payload, 'x');
  return op;
}

// A new row for the record `id` (the fake backend knows each operation by `id`).
RecordOp Row(const std::string& id, size_t payload = 0) {
  RecordOp op;
  op.kind = RecordOp::Kind::kInsertRequest;
  op.id = id;
  op.row.id = id;
  op.row.headers = std::string(payload, 'x');
  return op;
}

// Redirects the process-wide logger while it lives. The sink points at this object and may run on
// the writer's thread, hence the mutex; declare it before the writer, so that the thread is joined
// before the sink is removed.
class LogCapture {
 public:
  LogCapture() {
    base::Logger::Standard().SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::Logger::Standard().SetSink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// No hold, so a lone operation is committed at once, and short retry pauses: 1, 2, 4, then 5 ms
// from there on.
RecordWriter::Options Small() {
  RecordWriter::Options options;
  options.hold_unawaited = std::chrono::microseconds(0);
  options.first_retry = 1ms;
  options.last_retry = 5ms;
  return options;
}

TEST(RecordWriterTest, OperationsQueuedDuringACommitShareTheNextOne) {
  FakeBackend::Shared shared;
  shared.delay = 50ms;
  RecordWriter writer(std::make_unique<FakeBackend>(shared), Small());
  uint64_t first = writer.Enqueue(Op("a"));
  std::this_thread::sleep_for(10ms);  // the first commit is under way
  uint64_t last = 0;
  for (int i = 0; i < 20; ++i) last = writer.Enqueue(Op("b" + std::to_string(i)));
  EXPECT_TRUE(writer.WaitCommitted(first, Clock::now() + 5s));
  EXPECT_TRUE(writer.WaitCommitted(last, Clock::now() + 5s));
  std::lock_guard lock(shared.mu);
  // "a" went alone because the queue held nothing else when it was taken; the 20 that arrived
  // during its 50 ms commit were taken together.
  EXPECT_EQ(shared.batch_sizes, (std::vector<size_t>{1, 20}));
  ASSERT_EQ(shared.committed.size(), 21u);
  EXPECT_EQ(shared.committed.front(), "a");
  EXPECT_EQ(shared.committed.back(), "b19");
}

TEST(RecordWriterTest, ARowNobodyWaitsForIsHeldToShareTheCommitOfItsAnswer) {
  FakeBackend::Shared shared;
  RecordWriter::Options options = Small();
  options.hold_unawaited = 500ms;  // long enough that the answer surely comes within it
  RecordWriter writer(std::make_unique<FakeBackend>(shared), options);
  uint64_t row = writer.Enqueue(Op("row"));
  std::this_thread::sleep_for(20ms);
  RecordOp answer = Op("answer");
  answer.awaited = true;
  auto sent = Clock::now();
  uint64_t ticket = writer.Enqueue(std::move(answer));
  EXPECT_TRUE(writer.WaitCommitted(ticket, Clock::now() + 5s));
  EXPECT_LT(Clock::now() - sent, 400ms);  // the awaited one ends the hold
  // The deadline is already reached, so this passes only if the row was settled by the answer's
  // batch.
  EXPECT_TRUE(writer.WaitCommitted(row, Clock::now()));
  {
    std::lock_guard lock(shared.mu);
    EXPECT_EQ(shared.batch_sizes, std::vector<size_t>{2});
  }
  // Alone, a held row is committed once the hold is over.
  uint64_t alone = writer.Enqueue(Op("alone"));
  EXPECT_TRUE(writer.WaitCommitted(alone, Clock::now() + 5s));
}

// Deferred work runs after the commit the answer waits for, never before it: while it is
// stuck, answers still get their commits; a flush waits for it, and a later batch's work is
// done too once it is free.
TEST(RecordWriterTest, DeferredWorkFollowsTheAwaitedCommitAndAFlushWaitsForIt) {
  FakeBackend::Shared shared;
  shared.defers = true;
  shared.hold_deferred = true;
  RecordWriter writer(std::make_unique<FakeBackend>(shared), Small());
  RecordOp first = Op("first");
  first.awaited = true;
  EXPECT_TRUE(writer.WaitCommitted(writer.Enqueue(std::move(first)), Clock::now() + 5s));
  EXPECT_FALSE(writer.Flush(Clock::now() + 50ms)) << "the deferred work is held";
  EXPECT_EQ(writer.PendingDerived(), 1);
  {
    std::lock_guard lock(shared.mu);
    EXPECT_TRUE(shared.deferred.empty());
    shared.hold_deferred = false;
  }
  shared.released.notify_all();
  EXPECT_TRUE(writer.Flush(Clock::now() + 5s));
  uint64_t second = writer.Enqueue(Op("second"));
  EXPECT_TRUE(writer.Flush(Clock::now() + 5s));
  EXPECT_TRUE(writer.WaitCommitted(second, Clock::now()));
  EXPECT_EQ(writer.PendingDerived(), 0);
  std::lock_guard lock(shared.mu);
  EXPECT_EQ(shared.deferred, (std::vector<std::string>{"first", "second"}));
}

// Derived data that is due follows its batches with nobody flushing, also while answers keep
// waiting for their commits: it does not fall behind without bound.
TEST(RecordWriterTest, DerivedDataThatIsDueFollowsItsBatchesWithoutAFlush) {
  FakeBackend::Shared shared;
  shared.defers = true;
  shared.due = true;
  shared.delay = 1ms;
  RecordWriter writer(std::make_unique<FakeBackend>(shared), Small());
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&writer, c] {
      for (int i = 0; i < 20; ++i) {
        RecordOp op = Op(std::to_string(c) + "-" + std::to_string(i));
        op.awaited = true;
        writer.WaitCommitted(writer.Enqueue(std::move(op)), Clock::now() + 5s);
      }
    });
  }
  for (auto& t : clients) t.join();
  std::unique_lock lock(shared.mu);
  EXPECT_GT(shared.deferred.size(), 0u) << "derived while the answers came";
  lock.unlock();
  for (auto until = Clock::now() + 5s; writer.PendingDerived() > 0 && Clock::now() < until;) {
    std::this_thread::yield();
  }
  EXPECT_EQ(writer.PendingDerived(), 0);
  lock.lock();
  EXPECT_EQ(shared.deferred.size(), 80u);
}

TEST(RecordWriterTest, WaitingIsBoundedWhileTheBackendIsStuck) {
  FakeBackend::Shared shared;
  shared.transient_failures = 1000000;  // a lock that is never released during the test
  RecordWriter writer(std::make_unique<FakeBackend>(shared), Small());
  uint64_t ticket = writer.Enqueue(Op("a"));
  auto start = Clock::now();
  EXPECT_FALSE(writer.WaitCommitted(ticket, start + 20ms));
  EXPECT_LT(Clock::now() - start, 2s);  // returned at its deadline, not with the backend
  RecordingStats stats = writer.Stats();
  // The operation has left the queue, but Stats also counts the batch being retried.
  EXPECT_EQ(stats.queued, 1);
  EXPECT_EQ(stats.dropped, 0);
  EXPECT_EQ(stats.last_error, "failed to record (will retry): database is locked");
  {
    std::lock_guard lock(shared.mu);
    // The next attempt, at most one 5 ms pause away, finds no failures left.
    shared.transient_failures = 0;  // the lock goes away: the kept batch lands
  }
  EXPECT_TRUE(writer.WaitCommitted(ticket, Clock::now() + 5s));
  // Exact right after the wait: the writer clears its batch count before it settles the ticket.
  EXPECT_EQ(writer.Stats().queued, 0);
  std::lock_guard lock(shared.mu);
  EXPECT_EQ(shared.committed, std::vector<std::string>{"a"});
}

TEST(RecordWriterTest, AnOperationThatCanNeverBeCommittedIsDroppedAlone) {
  FakeBackend::Shared shared;
  shared.delay = 30ms;
  shared.refused = "huge";
  LogCapture log;
  RecordWriter writer(std::make_unique<FakeBackend>(shared), Small());
  writer.Enqueue(Op("first"));
  std::this_thread::sleep_for(5ms);
  writer.Enqueue(Op("before"));
  writer.Enqueue(Op("huge"));
  writer.Enqueue(Op("after"));
  ASSERT_TRUE(writer.Flush(Clock::now() + 5s));
  {
    std::lock_guard lock(shared.mu);
    // The last three shared a batch that failed as a whole; sent again one at a time, they kept
    // their order and only "huge" was lost.
    EXPECT_EQ(shared.committed, (std::vector<std::string>{"first", "before", "after"}));
  }
  RecordingStats stats = writer.Stats();
  EXPECT_EQ(stats.dropped, 1);
  EXPECT_EQ(stats.last_error, "failed to record: string or blob too big");
  auto lines = log.lines();
  // The failed batch of three logs nothing itself; the line comes from the single operation that
  // is dropped.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("❌ Recorder: failed to record: string or blob too big (1 records "
                          "dropped so far)"),
            std::string::npos)
      << lines[0];
}

TEST(RecordWriterTest, PastTheByteBoundRecordsAreDroppedCountedAndLoggedOncePerSecond) {
  FakeBackend::Shared shared;
  shared.transient_failures = 1000000;
  LogCapture log;
  RecordWriter::Options options = Small();
  options.queue_bytes = 10 * (sizeof(RecordOp) + 1000);
  RecordWriter writer(std::make_unique<FakeBackend>(shared), options);
  int accepted = 0;
  for (int i = 0; i < 100; ++i) {
    if (writer.Enqueue(Row(std::to_string(i), 1000 - 2 * std::to_string(i).size())) != 0) {
      ++accepted;
    }
  }
  EXPECT_EQ(accepted, 10);
  RecordingStats stats = writer.Stats();
  EXPECT_EQ(stats.dropped, 90);
  EXPECT_EQ(stats.queued, 10);
  int full_lines = 0;
  for (const auto& line : log.lines()) {
    if (line.find("the recording queue is full") != std::string::npos) ++full_lines;
  }
  EXPECT_EQ(full_lines, 1);
  {
    std::lock_guard lock(shared.mu);
    shared.transient_failures = 0;
  }
  ASSERT_TRUE(writer.Flush(Clock::now() + 5s));
  EXPECT_NE(writer.Enqueue(Row("room again")), 0u);  // committed records free their bytes
}

// A full disk with a small queue: new rows are refused once the queue is full, but the
// answers of the rows it holds are taken, so no record is kept without its answer; /health
// shows the disk's error, not the full queue that followed from it, until writes succeed;
// a row and its answer given up count as one record.
TEST(RecordWriterTest, OnAFullDiskAnswersFollowTheirRowsAndTheFirstCauseIsShown) {
  FakeBackend::Shared shared;
  shared.transient_failures = 1000000;
  shared.failure = "database or disk is full";
  LogCapture log;
  RecordWriter::Options options = Small();
  options.queue_bytes = 3 * (sizeof(RecordOp) + 100);
  RecordWriter writer(std::make_unique<FakeBackend>(shared), options);
  std::vector<std::string> kept{"r0"};
  ASSERT_NE(writer.Enqueue(Row("r0", 96)), 0u);
  while (!writer.retrying()) std::this_thread::yield();  // the disk has failed once
  for (int i = 1; i < 6; ++i) {
    const std::string id = "r" + std::to_string(i);
    if (writer.Enqueue(Row(id, 100 - 2 * id.size())) != 0) kept.push_back(id);
  }
  ASSERT_EQ(kept, (std::vector<std::string>{"r0", "r1", "r2"}));
  for (const std::string& id : kept) EXPECT_NE(writer.Enqueue(Op(id, 5000)), 0u) << id;
  RecordingStats stats = writer.Stats();
  EXPECT_EQ(stats.dropped, 3);
  EXPECT_EQ(stats.last_error, "failed to record (will retry): database or disk is full");
  EXPECT_TRUE(stats.retrying);
  {
    std::lock_guard lock(shared.mu);
    shared.transient_failures = 0;
  }
  ASSERT_TRUE(writer.Flush(Clock::now() + 5s));
  stats = writer.Stats();
  EXPECT_EQ(stats.last_error, "");
  EXPECT_EQ(stats.dropped, 3);
  std::lock_guard lock(shared.mu);
  EXPECT_EQ(shared.committed, (std::vector<std::string>{"r0", "r1", "r2", "r0", "r1", "r2"}));
}

TEST(RecordWriterTest, CloseFlushesAndThenGivesUpAtItsDeadline) {
  {
    FakeBackend::Shared shared;
    shared.delay = 5ms;
    auto writer = std::make_unique<RecordWriter>(std::make_unique<FakeBackend>(shared), Small());
    for (int i = 0; i < 50; ++i) writer->Enqueue(Op(std::to_string(i)));
    writer->Close(Clock::now() + 5s);
    EXPECT_EQ(writer->Stats().dropped, 0);
    EXPECT_EQ(writer->Enqueue(Op("late")), 0u);  // closed
    std::lock_guard lock(shared.mu);
    EXPECT_EQ(shared.committed.size(), 50u);
  }
  {
    FakeBackend::Shared shared;
    shared.transient_failures = 1000000;
    LogCapture log;
    RecordWriter writer(std::make_unique<FakeBackend>(shared), Small());
    for (int i = 0; i < 5; ++i) {
      writer.Enqueue(Row(std::to_string(i)));
      writer.Enqueue(Op(std::to_string(i)));
    }
    writer.Close(Clock::now() + 50ms);
    EXPECT_EQ(writer.Stats().dropped, 5) << "each row and its answer count as one record";
    EXPECT_EQ(writer.Stats().queued, 0);
  }
}

}  // namespace
}  // namespace tapwise::store
