/*
 * Gathers the full-text entries of request rows in memory and writes them to the index together.
 * SetRequest and SetAnswer fill one entry per rowid, and Flush replaces the stored entries with
 * the gathered ones. Flush neither begins nor commits a transaction; its caller does.
 */
#include "store/sqlite_search_writes.h"

#include <utility>

#include "store/sqlite_facts_sql.h"

namespace tapwise::store::sqlite {

// Sets all three texts, which WriteRow relies on for a fresh row. It also blanks an answer
// gathered earlier, so SetAnswer has to come after it.
void SearchWrites::SetRequest(int64_t rowid, std::string new_text, bool fresh) {
  Row& row = rows_[rowid];
  row.fresh = fresh;
  row.new_text = std::move(new_text);
  row.answer_text = std::string();
  row.tool_inputs = std::string();
}

void SearchWrites::SetAnswer(int64_t rowid, std::string answer_text, std::string tool_inputs) {
  Row& row = rows_[rowid];
  row.answer_text = std::move(answer_text);
  row.tool_inputs = std::move(tool_inputs);
}

base::Status SearchWrites::Flush(Connection& conn) {
  for (auto& [rowid, row] : rows_) {
    if (auto st = WriteRow(conn, rowid, row); !st) {
      rows_.clear();
      return st;
    }
  }
  rows_.clear();
  return {};
}

// A text never set is filled from the stored entry, or with "" when there is none: after SetAnswer
// alone, the request's text is read back and written again. The stored texts must be copied before
// the delete removes them. A fresh row skips both lookup and delete.
base::Status SearchWrites::WriteRow(Connection& conn, int64_t rowid, Row& row) {
  bool stored = false;
  if (!row.fresh) {
    auto stmt = conn.Prepare(kSearchRow);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = stmt->BindInt64(1, rowid); !st) return st;
    auto found = stmt->Step();
    if (!found) return std::unexpected(found.error());
    stored = *found;
    // What this batch leaves alone keeps its stored text.
    auto keep = [&](std::optional<std::string>& text, int column) {
      if (!text) text = std::string(stored ? stmt->Text(column).value_or("") : "");
    };
    keep(row.new_text, 0);
    keep(row.answer_text, 1);
    keep(row.tool_inputs, 2);
  }
  if (stored) {
    auto del = conn.Prepare(kDeleteSearch);
    if (!del) return std::unexpected(del.error());
    if (auto st = del->BindInt64(1, rowid); !st) return st;
    if (auto st = del->Run(); !st) return st;
  }
  auto ins = conn.Prepare(kInsertSearch);
  if (!ins) return std::unexpected(ins.error());
  if (auto st = ins->BindInt64(1, rowid); !st) return st;
  int index = 2;
  for (const std::optional<std::string>* text :
       {&row.new_text, &row.answer_text, &row.tool_inputs}) {
    if (auto st = ins->BindTextInPlace(index++, **text); !st) return st;
  }
  return ins->Run();
}

}  // namespace tapwise::store::sqlite
