// The full-text index writes of a batch of request facts, gathered by row and written once
// at the end, after every other statement of the batch.
//
// Why: SQLite's full-text index writes the terms it holds out to a new segment of its own
// whenever a statement of the same transaction opens a statement savepoint (any statement
// that fires triggers, for one). Written in between the other facts, every record became
// a segment, and merging them cost more than everything else the recorder does. Written
// last, a batch's terms go out together, and a row whose request and answer arrive in the
// same batch is written once instead of inserted, deleted and inserted again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "store/sqlite_connection.h"

namespace tapwise::store::sqlite {

class SearchWrites {
 public:
  // The request's own new text; its answer's texts are empty until the answer comes. `fresh`
  // when the row is new in this transaction and so has no entry yet.
  void SetRequest(int64_t rowid, std::string new_text, bool fresh);
  // The answer's text and tool inputs; the request's text stays as it is.
  void SetAnswer(int64_t rowid, std::string answer_text, std::string tool_inputs);
  // Writes what was gathered, replacing each row's earlier entry, and forgets it.
  base::Status Flush(Connection& conn);
  void Clear() { rows_.clear(); }

 private:
  struct Row {
    std::optional<std::string> new_text;
    std::optional<std::string> answer_text;
    std::optional<std::string> tool_inputs;
    bool fresh = false;
  };
  base::Status WriteRow(Connection& conn, int64_t rowid, Row& row);

  std::map<int64_t, Row> rows_;
};

}  // namespace tapwise::store::sqlite
