// Where the recorder's writer thread commits its batches. One implementation per database
// (SQLite here); a backend is used by the writer thread only, one batch at a time.
#pragma once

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
  // Commits every operation of the batch in one transaction, in order: all or none.
  virtual CommitStatus CommitBatch(std::span<const RecordOp> batch) = 0;

  // Work a backend puts off from its batches, to be done later in a commit of its own (or
  // by a later batch): true while some is left.
  virtual bool HasDeferred() const { return false; }
  // True when what is put off should not wait any longer.
  virtual bool DeferredDue() const { return false; }
  // Commits what was put off; on failure it is kept for the next call.
  virtual CommitStatus CommitDeferred() { return {}; }

  // Housekeeping between batches (pruning old records), for backends that have some: the
  // writer calls Maintain when it is idle or after a batch, at most every
  // RecordWriter::kMaintenanceEvery, or soon again when the last call said more was left
  // (true): after a pause that keeps housekeeping to a tenth of the writer's time.
  virtual bool HasMaintenance() const { return false; }
  virtual bool Maintain() { return false; }
};

}  // namespace tapwise::store
