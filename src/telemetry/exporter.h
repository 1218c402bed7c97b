// The OpenTelemetry export: a thread of its own that reads the stored records past the
// export's mark, in the order of the store's key, turns each into a span (span.h) and posts
// them in batches to the collector (otlp_sender.h). Off the request path: requests never
// wait for it, and a collector that is away only makes the export fall behind.
//
// Nothing is lost and nothing is sent twice: the mark in the store moves only after the
// collector took a batch, so after a restart the export goes on from there. A failed export
// is sent again with exponential back-off (honouring Retry-After) until it is taken; only a
// batch the collector refuses for good (a 4xx other than 408 and 429) is dropped, and
// counted. A record still waiting for its answer holds back the records after it, so that
// the mark can stay one number; one recorded before this process started, or unanswered for
// longer than kLongestAnswerWait, is sent as it is.
//
// The batch held in memory is bounded by the batch size; the records themselves wait in the
// store. Thread-safe: Stats may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/config.h"
#include "store/storage_service.h"
#include "telemetry/otlp_sender.h"
#include "telemetry/span.h"

namespace tapwise::telemetry {

inline constexpr auto kLongestAnswerWait = std::chrono::minutes(30);
inline constexpr auto kFirstBackoff = std::chrono::milliseconds(250);

// The export's state, for /health.
struct ExportStats {
  int64_t queued = 0;      // stored records not yet sent
  int64_t sent = 0;        // spans the collector took since start
  int64_t dropped = 0;     // spans given up since start
  std::string last_error;  // the last export error; empty once an export succeeded again
};

class Exporter {
 public:
  // Starts the thread. `store` outlives the exporter. The mark is kept in the store under
  // the name "otlp".
  Exporter(store::StorageService& store, const config::TelemetryConfig& config,
           const std::string& instance);
  // Stops the thread (see Stop).
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Sends what is ready until `deadline` without waiting out back-offs past it, then ends
  // the thread; what is left goes after the next start.
  void Stop(std::chrono::steady_clock::time_point deadline);

  ExportStats Stats() const;

 private:
  void Run();
  // One pass: reads, sends and marks one batch. False when there was nothing ready to send.
  bool ExportBatch();
  // Sends the body until the collector takes or refuses it, or the export stops. True when
  // the mark may move past the batch.
  bool Deliver(const std::string& body, int64_t spans);
  // Waits `d` unless the export stops (or, while stopping, the deadline is nearer).
  void Pause(std::chrono::steady_clock::duration d);
  // Whether the record may be sent now (see the class comment); tracks how long the head
  // of the queue has waited for its answer.
  bool Ready(const store::KeyedRecord& keyed, const store::RequestFactsRow* facts, bool facts_kept);
  // Stores the mark; a failure leaves it for the next batch.
  void MoveMark();
  // The count of records past the mark for /health, after `passed` records were passed;
  // `behind`: a full batch was sent and more are waiting.
  void UpdateQueued(int64_t passed, bool behind);
  bool Stopping() const;
  // Stopping, and the stop's deadline has come.
  bool Expired() const;
  void SetError(std::string error);

  store::StorageService& store_;
  const SpanOptions options_;
  const std::vector<Attribute> resource_;
  const int64_t batch_size_;
  const std::chrono::milliseconds delay_;
  const std::chrono::nanoseconds max_backoff_;
  const OtlpSender sender_;
  const std::chrono::system_clock::time_point started_;

  int64_t mark_ = 0;         // every record up to this key is sent (exporter thread only)
  bool mark_known_ = false;  // mark_ has been read from the store
  int64_t stored_mark_ = 0;  // the mark as the store holds it
  int64_t waiting_key_ = 0;  // the unanswered record holding the export back, and since when
  std::chrono::steady_clock::time_point waiting_since_;
  std::chrono::steady_clock::time_point counted_at_;  // when queued was last counted

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  ExportStats stats_;
  std::thread thread_;  // last: started once everything above is set
};

}  // namespace tapwise::telemetry
