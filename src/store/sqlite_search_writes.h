// The full-text index writes of request facts, gathered by row and written together.
//
// SQLite's full-text index writes the terms it holds out to a new segment of its own
// whenever a statement of the same transaction opens a statement savepoint (any statement
// that fires triggers, for one), and indexing a long prompt costs more than everything else
// its record needs. So the recorder does not write them in the commit that answers wait
// for: each batch marks its rows in `search_pending` and hands its writes over to a backlog,
// which the writer commits after the answers went out, in a transaction of its own. A row
// whose request and answer both reach the backlog before it is written is written once. The
// marks survive a crash: at the next start the entries of marked rows are made again from
// the rows themselves.
#pragma once

#include <cstddef>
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
  // when the row is new since its entry could have been written, and so has none yet. `id`
  // is the request's: an entry is written only while that request still holds the rowid.
  void SetRequest(int64_t rowid, const std::string& id, std::string new_text, bool fresh);
  // The answer's text and tool inputs; the request's text stays as it is.
  void SetAnswer(int64_t rowid, const std::string& id, std::string answer_text,
                 std::string tool_inputs);
  // Takes over what `later` gathered, which replaces what this one holds for the same rows.
  void Absorb(SearchWrites&& later);

  // Marks the gathered rows in search_pending (inside the transaction that writes their
  // facts).
  base::Status MarkPending(Connection& conn) const;
  // Writes the gathered entries, replacing each row's earlier one, and unmarks their rows.
  // On success it holds nothing; on failure it keeps everything (the caller rolls back).
  base::Status Flush(Connection& conn);

  bool empty() const { return rows_.empty(); }
  size_t size() const { return rows_.size(); }
  size_t bytes() const { return bytes_; }
  void Clear() {
    rows_.clear();
    bytes_ = 0;
  }

 private:
  struct Row {
    std::string id;
    std::optional<std::string> new_text;
    std::optional<std::string> answer_text;
    std::optional<std::string> tool_inputs;
    bool fresh = false;
  };
  base::Status WriteRow(Connection& conn, int64_t rowid, Row& row);
  void Count(const Row& row, bool add);

  std::map<int64_t, Row> rows_;
  size_t bytes_ = 0;  // the texts held
};

// Makes the entries of the rows marked in search_pending again from the rows themselves (the
// writes a stop or crash left unwritten). Returns how many.
base::Result<int64_t> RestorePendingSearch(Connection& conn);

}  // namespace tapwise::store::sqlite
