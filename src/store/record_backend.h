// Where the recorder's writer thread commits its batches. One implementation per database
// engine; a backend is used by the writer thread only, one batch at a time.
//
// A batch holds the records alone (the rows as sent and their answers). What is derived from
// them (request facts, Agent calls, full-text entries, summaries) is written after them, in
// commits of its own, together with the watermark that says how far it has got; at start
// the backend derives again what lies past its watermark.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "base/error.h"
#include "store/record_ops.h"

namespace tapwise::store {

struct CommitError {
  base::Error error;
  // True when the same batch may succeed later (a lock held elsewhere, a full or failing
  // disk, a file that cannot be opened right now): the writer keeps it and tries again.
  // False when an operation of the batch can never be committed (a value too large, a
  // constraint): the writer then commits the operations one by one and drops those that fail.
  bool transient = false;
};

using CommitStatus = std::expected<void, CommitError>;

class RecordBackend {
 public:
  virtual ~RecordBackend() = default;
  // Commits every operation of the batch in one transaction, in order: all or none. Once it
  // succeeds the backend may take what the operations hold (for their derived data); on
  // failure they are left as they were, to be tried again.
  virtual CommitStatus CommitBatch(std::span<RecordOp> batch) = 0;

  // The derived data of committed batches still to be written: true while some is left.
  virtual bool HasDeferred() const { return false; }
  // True when some of it should be written now; false when all that is left may wait for
  // company (full-text entries of requests whose answers have not come).
  virtual bool DeferredDue() const { return false; }
  // Writes the derived data that is due, or with `everything` all of it, and the watermark,
  // in one commit; on failure it is kept for the next call.
  virtual CommitStatus CommitDeferred(bool everything) {
    (void)everything;
    return {};
  }
  // How many committed records still wait for their derived data.
  virtual int64_t DeferredRecords() const { return 0; }

  // Housekeeping between batches (pruning old records), for backends that have some: the
  // writer calls Maintain when it is idle or after a batch, at most every
  // RecordWriter::kMaintenanceEvery, or soon again when the last call said more was left
  // (true): after a pause that keeps housekeeping to a tenth of the writer's time.
  virtual bool HasMaintenance() const { return false; }
  virtual bool Maintain() { return false; }
};

}  // namespace tapwise::store
