// The writes of the recorder, as queued for the writer thread: each is one row operation,
// already encoded into the texts the store keeps, with the facts of its record read on the
// request's thread, so the writer only binds and runs them and parses no JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/answer_facts.h"
#include "model/request_facts.h"
#include "model/request_log.h"

namespace tapwise::store {

// The columns of a new history row, as stored.
struct RequestRow {
  std::string id;
  std::string timestamp;
  std::string method;
  std::string endpoint;
  std::string headers;  // JSON
  // JSON; usually the client's bytes themselves, shared with the request rather than copied.
  std::shared_ptr<const std::string> body;
  std::string user_agent;
  std::string content_type;
  std::string model;
  std::string original_model;
  std::string routed_model;
  std::string user_name;  // who sent it
  std::string instance;   // which Tapwise recorded it
  std::string replay_of;  // the request this one replays; empty for the others

  std::string_view BodyText() const { return body ? std::string_view(*body) : "null"; }
};

struct RecordOp {
  enum class Kind {
    kInsertRequest,  // `row` becomes a new row
    kSetResponse,    // the row `id` gets `json` as its response
    kSetGrade,       // the row `id` gets `json` as its prompt grade
  };

  Kind kind = Kind::kInsertRequest;
  std::string id;
  RequestRow row;
  std::string json;
  // Someone waits for this operation's commit: the writer commits it as soon as it can.
  // Others may be held a moment to share a commit with what follows them.
  bool awaited = false;
  // Request facts the row texts do not hold: the mapped agent routing matched (insertions)
  // and the time to the answer's first byte (responses).
  std::string mapped_agent;
  std::optional<int64_t> first_byte_ms;
  // What the request says (insertions), and the answer's status, times and facts without
  // its body (responses): read on the request's thread.
  std::shared_ptr<const model::RequestFacts> request_facts;
  std::shared_ptr<const model::ResponseLog> answer;

  // What the operation holds in memory, as counted against the queue's bound.
  size_t Bytes() const;
};

}  // namespace tapwise::store
