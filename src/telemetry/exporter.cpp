/*
 * Runs the export thread: Run repeats ExportBatch, which reads a batch of records past mark_, lets
 * Ready decide how far into it to go, builds spans, hands them to Deliver and then moves the mark.
 * The thread pauses between passes unless a full batch was passed. Mark and waiting state belong
 * to that thread alone and need no lock, while stop_, deadline_ and stats_ are shared with callers
 * under mutex_. No store call or send is made with that lock held, so Stats does not wait for
 * either.
 */
#include "telemetry/exporter.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "base/time.h"
#include "store/session_queries.h"

namespace tapwise::telemetry {
namespace {

using Clock = std::chrono::steady_clock;

// The mark is looked up by this name. Under another name that has sent nothing, ExportMark gives 0
// and the whole stored history would be sent again.
constexpr const char* kMarkName = "otlp";
constexpr auto kRecount = std::chrono::seconds(1);
constexpr int kExportNice = 10;

std::vector<Attribute> Resource(const config::TelemetryConfig& config,
                                const std::string& instance) {
  return {{"service.name", config.ServiceName}, {"service.instance.id", instance}};
}

// Whether the record was written by an earlier run of the program (whose requests can no
// longer be answered). Timestamps have whole seconds, hence the second of slack.
bool RecordedBefore(const model::RequestLog& record, std::chrono::system_clock::time_point start) {
  auto t = base::ParseRFC3339(record.Timestamp);
  // A time that cannot be parsed counts as old, so such a record is not held back for want of an
  // answer.
  if (!t) return true;
  const auto start_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
  // For a start at 10:00:05.7, a record of 10:00:03 is earlier (4 < 5), but one of 10:00:04 is not
  // (5 < 5 fails).
  return t->seconds + 1 < start_seconds;
}

}  // namespace

// Settings of zero or less are raised to 1. MaxBackoff is compared in nanoseconds and is at least
// the first back-off, 250 * 1'000'000 ns, so the cap never lies below the first wait.
Exporter::Exporter(store::StorageService& store, const config::TelemetryConfig& config,
                   const std::string& instance)
    : store_(store),
      options_{config.CapturesContent()},
      resource_(Resource(config, instance)),
      batch_size_(std::max<int64_t>(1, config.BatchSize)),
      delay_(std::max<int64_t>(1, config.ScheduleDelayMs)),
      max_backoff_(std::max<int64_t>(config.MaxBackoff, kFirstBackoff.count() * 1'000'000)),
      sender_(config.TracesURL(), ParseOtlpHeaders(config.Headers),
              std::chrono::milliseconds(std::max<int64_t>(1, config.TimeoutMs))),
      started_(std::chrono::system_clock::now()),
      thread_([this] { Run(); }) {}

Exporter::~Exporter() {
  // A deadline of now still lets the pass under way finish, and join waits for it. After an
  // earlier Stop the thread is no longer joinable and nothing is left to do.
  if (thread_.joinable()) Stop(Clock::now());
}

void Exporter::Stop(Clock::time_point deadline) {
  {
    // Flag and deadline change under one lock, so Expired never pairs the new flag with the old
    // deadline. The lock is released before join because the thread needs it to finish.
    std::lock_guard lock(mutex_);
    stop_ = true;
    deadline_ = deadline;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

ExportStats Exporter::Stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

bool Exporter::Stopping() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

bool Exporter::Expired() const {
  std::lock_guard lock(mutex_);
  return stop_ && Clock::now() >= deadline_;
}

void Exporter::SetError(std::string error) {
  std::lock_guard lock(mutex_);
  stats_.last_error = std::move(error);
}

void Exporter::Pause(Clock::duration d) {
  std::unique_lock lock(mutex_);
  const Clock::time_point until = Clock::now() + d;
  if (stop_) {
    // With stop_ already set, the predicate used below would return at once and Deliver would
    // retry without any wait, so this waits on time alone.
    wake_.wait_until(lock, std::min(until, deadline_));
    return;
  }
  wake_.wait_until(lock, until, [this] { return stop_; });
}

void Exporter::Run() {
  // Background work: under load the request threads get the processor first. Linux applies
  // a nice value to the thread alone; failing to lower it changes nothing else.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kExportNice);
  while (true) {
    const bool more = ExportBatch();
    if (Stopping()) {
      // While stopping, a backlog is sent batch after batch without pauses, until nothing more is
      // ready or the deadline has come.
      if (!more || Expired()) return;
    } else if (!more) {
      Pause(delay_);
    }
  }
}

bool Exporter::Ready(const store::KeyedRecord& keyed, const store::RequestFactsRow* facts,
                     bool facts_kept) {
  const model::RequestLog& record = keyed.record;
  if (record.RequestID.empty()) return true;  // a row that does not decode: passed
  // The answer's facts are written with the answer; until they are, the span would lack
  // its agent and cost.
  const bool settled = !facts_kept || (facts != nullptr && facts->status_code.has_value());
  if (record.Response && settled) return true;
  if (!record.Response && RecordedBefore(record, started_)) return true;
  // Only the first unready record is tracked, since ExportBatch breaks there. Its wait counts from
  // when this thread first met it, not from its timestamp, and a different key restarts the clock.
  if (waiting_key_ != keyed.key) {
    waiting_key_ = keyed.key;
    waiting_since_ = Clock::now();
    return false;
  }
  return Clock::now() - waiting_since_ >= kLongestAnswerWait;
}

bool Exporter::ExportBatch() {
  if (!mark_known_) {
    auto mark = store_.ExportMark(kMarkName);
    if (!mark) {
      SetError(mark.error().message());
      return false;
    }
    mark_ = stored_mark_ = *mark;
    mark_known_ = true;
  }
  auto records = store_.RecordsAfter(mark_, batch_size_);
  if (!records) {
    SetError(records.error().message());
    return false;
  }
  std::map<std::string, store::RequestFactsRow> facts;
  store::SessionQueries* sessions = store_.Sessions();
  if (sessions != nullptr && !records->empty()) {
    std::vector<std::string> ids;
    for (const store::KeyedRecord& r : *records) ids.push_back(r.record.RequestID);
    auto read = sessions->FactsOf(ids);
    if (!read) {
      SetError(read.error().message());
      return false;
    }
    facts = std::move(*read);
  }

  std::vector<Span> spans;
  int64_t last = mark_;
  int64_t undecodable = 0;
  int64_t passed = 0;
  for (const store::KeyedRecord& r : *records) {
    auto it = facts.find(r.record.RequestID);
    const store::RequestFactsRow* f = it == facts.end() ? nullptr : &it->second;
    if (!Ready(r, f, sessions != nullptr)) break;
    if (r.record.RequestID.empty()) {
      ++undecodable;
    } else {
      spans.push_back(BuildSpan(r, f, options_));
    }
    last = r.key;
    ++passed;
  }
  // Keys read are above mark_, so an unchanged last means that the batch was empty or its first
  // record is not ready.
  if (last == mark_) {
    UpdateQueued(0, false);
    return false;
  }
  const int64_t count = static_cast<int64_t>(spans.size());
  if (!spans.empty() && !Deliver(EncodeExportRequest(resource_, spans), count)) return false;
  {
    std::lock_guard lock(mutex_);
    // Counted only after delivery: a batch given up at the deadline returns above and is read
    // again later, which would count these rows twice.
    stats_.dropped += undecodable;
  }
  mark_ = last;
  MoveMark();
  // A short batch, or a full one cut off by an unready record, gives false, so that Run pauses
  // instead of rereading the same record at once.
  const bool more =
      static_cast<int64_t>(records->size()) == batch_size_ && last == records->back().key;
  UpdateQueued(passed, more);
  return more;
}

void Exporter::MoveMark() {
  // The move starts from stored_mark_, not from the previous mark_, so after a failed write the
  // next one covers both batches.
  auto moved = store_.MoveExportMark(kMarkName, stored_mark_, mark_);
  if (!moved) {
    // Kept in memory and written with the next batch.
    SetError(moved.error().message());
  } else if (*moved) {
    stored_mark_ = mark_;
  } else {
    // Another export of the same name moved the mark meanwhile: it is read again.
    mark_known_ = false;
  }
}

void Exporter::UpdateQueued(int64_t passed, bool behind) {
  // Counting what lies past the mark reads all of it: while far behind it is counted once a
  // second, and in between the count goes down by what was passed.
  const Clock::time_point now = Clock::now();
  if (behind && now - counted_at_ < kRecount) {
    std::lock_guard lock(mutex_);
    stats_.queued = std::max<int64_t>(0, stats_.queued - passed);
    return;
  }
  counted_at_ = now;
  auto queued = store_.CountRecordsAfter(mark_);
  if (!queued) return;
  std::lock_guard lock(mutex_);
  stats_.queued = *queued;
}

bool Exporter::Deliver(const std::string& body, int64_t spans) {
  auto backoff = std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstBackoff);
  while (true) {
    const SendOutcome outcome = sender_.Send(body);
    if (outcome.kind != SendOutcome::Kind::kRetry) {
      std::lock_guard lock(mutex_);
      const bool accepted = outcome.kind == SendOutcome::Kind::kAccepted;
      // The collector's count is kept within the batch: 7 rejected out of 5 gives 5 dropped and 0
      // sent, never a negative sum.
      const int64_t dropped = accepted ? std::clamp<int64_t>(outcome.rejected, 0, spans) : spans;
      stats_.sent += spans - dropped;
      stats_.dropped += dropped;
      if (!accepted) {
        stats_.last_error = outcome.error;
      } else if (dropped > 0) {
        stats_.last_error = "collector rejected " + std::to_string(dropped) + " spans";
      } else {
        stats_.last_error.clear();
      }
      return true;
    }
    SetError(outcome.error);
    if (Expired()) return false;
    std::chrono::nanoseconds wait = backoff;
    // Retry-After can lengthen the wait but not past max_backoff_. With a cap of 1 s the waits are
    // 250, 500, 1000 and again 1000 ms.
    if (outcome.retry_after) wait = std::max<std::chrono::nanoseconds>(wait, *outcome.retry_after);
    Pause(std::min(wait, max_backoff_));
    if (Expired()) return false;
    backoff = std::min(backoff * 2, max_backoff_);
  }
}

}  // namespace tapwise::telemetry
