// The full-text index writes of request facts, gathered by row.
//
// Indexing a request's text costs far more than everything else its record needs (a long
// prompt most of all), and once written an entry can only be replaced whole: removing it
// reads its text again. So a request's entry is not written when the request's facts are
// but with its answer's, both texts at once. Meanwhile the request's text waits in memory
// (the index writer's `waiting` set) and the index's watermark stays below its record, so
// that the entry is made again from the row should the process end first. A reader that
// wants everything searchable has the waiting entries written at once (their answers then
// replace them).
//
// The entries are written on the index's own connection (sqlite_search_sql.h), where the
// history is attached: an entry is written only while the history's facts hold its request
// at its rowid, and it replaces whatever entry the rowid had.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/sqlite/sqlite_connection.h"

namespace tapwise::store::sqlite {

class SearchWrites {
 public:
  // The request's own new text; its answer's texts are empty until the answer comes. `id`
  // is the request's: an entry is written only while that request still holds the rowid.
  void SetRequest(int64_t rowid, const std::string& id, std::string new_text);
  // The answer's text and tool inputs; the request's text stays as it is.
  void SetAnswer(int64_t rowid, const std::string& id, std::string answer_text,
                 std::string tool_inputs);
  // Moves every row into parts[rowid % parts]; nothing is left here.
  std::vector<SearchWrites> Split(int parts);
  // Takes over what `later` gathered, which replaces what this one holds for the same rows.
  void Absorb(SearchWrites&& later);

  // Writes the entries of the answered rows not yet written, each with its request's text
  // from here or else from the first of `earlier` that holds the row.
  base::Status WriteAnswered(Connection& conn, std::initializer_list<const SearchWrites*> earlier);
  // After the commit of what WriteAnswered wrote: the answered rows leave `waiting`, the
  // others join it.
  void MoveUnansweredTo(SearchWrites& waiting);
  // The row holds its answer's texts; or it is held waiting for them.
  bool Answered(int64_t rowid) const;
  bool Waiting(int64_t rowid) const;
  // Writes every gathered entry, replacing each row's earlier one. On
  // success it holds nothing; on failure it keeps everything (the caller rolls back).
  base::Status Flush(Connection& conn);

  // The rows gathered, in order of rowid.
  template <class F>
  void ForEachRow(F f) const {
    for (const auto& [rowid, row] : rows_) f(rowid, row.answered);
  }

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
    bool answered = false;  // SetAnswer was called
    bool written = false;   // by WriteAnswered
  };
  base::Status WriteRow(Connection& conn, int64_t rowid, Row& row);
  void Count(const Row& row, bool add);

  std::map<int64_t, Row> rows_;
  size_t bytes_ = 0;  // the texts held
};

}  // namespace tapwise::store::sqlite
