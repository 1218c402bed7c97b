// How the stores turn the recorder's writes into queued operations: the texts each engine
// stores, encoded on the request's thread so that the writer only binds and runs them.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"
#include "model/request_log.h"
#include "store/record_ops.h"
#include "store/record_writer.h"
#include "store/retention.h"

namespace tapwise::store {

// A new row. An empty User or Instance takes the configured one. Errors: "failed to marshal
// headers: ..." and "failed to marshal body: ...".
base::Result<RecordOp> InsertOp(const model::RequestLog& request,
                                const config::StorageConfig& config);
// The record's response, capped at config.MaxResponseBytes; "null" when it has none.
base::Result<RecordOp> ResponseOp(const model::RequestLog& request,
                                  const config::StorageConfig& config);
base::Result<RecordOp> GradeOp(const std::string& request_id, const model::PromptGrade& grade);

// The writer's settings taken from the configuration.
RecordWriter::Options WriterOptions(const config::StorageConfig& config);

// What the settings keep of the history (storage.retention, storage.max_bytes).
RetentionPolicy RetentionOf(const config::StorageConfig& config);

}  // namespace tapwise::store
