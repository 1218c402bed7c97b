#include "store/record_ops.h"

namespace tapwise::store {

size_t RecordOp::Bytes() const {
  // The fixed part stands for the object and its allocations' overhead.
  return sizeof(RecordOp) + id.size() + json.size() + row.id.size() + row.timestamp.size() +
         row.method.size() + row.endpoint.size() + row.headers.size() +
         (row.body ? row.body->size() : 0) + row.user_agent.size() + row.content_type.size() +
         row.model.size() + row.original_model.size() + row.routed_model.size() +
         row.user_name.size() + row.instance.size();
}

}  // namespace tapwise::store
