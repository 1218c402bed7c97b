/*
 * Gathers the texts of full-text entries by rowid and writes each entry whole. SetRequest and
 * SetAnswer fill rows, Split deals them out by rowid, and Absorb merges a later set into an
 * earlier one. WriteAnswered writes the rows that have answers, and MoveUnansweredTo then carries
 * the rest into the waiting set; Flush writes every row, answered or not. Both writers go through
 * WriteRow, which fills a text that was not gathered from the entry already stored.
 */
#include "store/sqlite/sqlite_search_writes.h"

#include <utility>
#include <vector>

#include "store/sqlite/sqlite_facts_sql.h"
#include "store/sqlite/sqlite_request_sql.h"
#include "store/sqlite/sqlite_search_build.h"
#include "store/sqlite/sqlite_search_sql.h"

namespace tapwise::store::sqlite {
// A row is taken off the total before it changes and put back after, as the sizes are read from
// the row itself. With an id of 8 bytes and a new text of 100 it counts 108; a SetAnswer of 50
// bytes without tool inputs subtracts 108 and adds 158.
void SearchWrites::Count(const Row& row, bool add) {
  size_t n = row.id.size();
  for (const auto* text : {&row.new_text, &row.answer_text, &row.tool_inputs}) {
    if (*text) n += (*text)->size();
  }
  bytes_ = add ? bytes_ + n : bytes_ - n;
}

void SearchWrites::SetRequest(int64_t rowid, const std::string& id, std::string new_text) {
  Row& row = rows_[rowid];
  Count(row, false);
  row.id = id;
  row.new_text = std::move(new_text);
  // Empty, not unset: WriteRow looks to the stored entry only for unset texts, so no old answer
  // comes back.
  row.answer_text = std::string();
  row.tool_inputs = std::string();
  Count(row, true);
}

void SearchWrites::SetAnswer(int64_t rowid, const std::string& id, std::string answer_text,
                             std::string tool_inputs) {
  Row& row = rows_[rowid];
  Count(row, false);
  row.id = id;
  row.answer_text = std::move(answer_text);
  row.tool_inputs = std::move(tool_inputs);
  row.answered = true;
  row.written = false;
  Count(row, true);
}

std::vector<SearchWrites> SearchWrites::Split(int parts) {
  std::vector<SearchWrites> out(static_cast<size_t>(parts));
  for (auto& [rowid, row] : rows_) {
    SearchWrites& part = out[static_cast<size_t>(rowid % parts)];
    // Must precede the move below, which takes the texts out of the row.
    part.Count(row, true);
    part.rows_.emplace_hint(part.rows_.end(), rowid, std::move(row));
  }
  Clear();
  return out;
}

void SearchWrites::Absorb(SearchWrites&& later) {
  for (auto& [rowid, next] : later.rows_) {
    auto [it, inserted] = rows_.try_emplace(rowid);
    Row& row = it->second;
    Count(row, false);
    // A row that was another request's before is that request's no longer.
    if (inserted || row.id != next.id) {
      row = std::move(next);
    } else {
      // Only texts that were set replace: an answer alone leaves the request's text here, while a
      // newer SetRequest blanks the answer.
      for (auto [mine, theirs] : {std::pair{&row.new_text, &next.new_text},
                                  std::pair{&row.answer_text, &next.answer_text},
                                  std::pair{&row.tool_inputs, &next.tool_inputs}}) {
        if (*theirs) *mine = std::move(*theirs);
      }
      row.answered = row.answered || next.answered;
      row.written = next.written;
    }
    Count(row, true);
  }
  later.Clear();
}

base::Status SearchWrites::WriteAnswered(Connection& conn,
                                         std::initializer_list<const SearchWrites*> earlier) {
  for (auto& [rowid, row] : rows_) {
    if (!row.answered || row.written) continue;
    Count(row, false);
    if (!row.new_text) {
      // The ids must match too, as the rowid may have passed to another request. With no match the
      // text stays unset for WriteRow to fill.
      for (const SearchWrites* other : earlier) {
        auto it = other->rows_.find(rowid);
        if (it == other->rows_.end() || it->second.id != row.id || !it->second.new_text) continue;
        row.new_text = it->second.new_text;
        break;
      }
    }
    auto written = WriteRow(conn, rowid, row);  // completes the row's texts in place
    // Counted before the error is returned, so the total also holds after a failure.
    Count(row, true);
    if (!written) return written;
    row.written = true;
  }
  return {};
}

bool SearchWrites::Answered(int64_t rowid) const {
  auto it = rows_.find(rowid);
  return it != rows_.end() && it->second.answered;
}

// Not the opposite of Answered: a rowid that is not held gives false from both.
bool SearchWrites::Waiting(int64_t rowid) const {
  auto it = rows_.find(rowid);
  return it != rows_.end() && !it->second.answered;
}

void SearchWrites::MoveUnansweredTo(SearchWrites& waiting) {
  SearchWrites unanswered;
  for (auto& [rowid, row] : rows_) {
    if (row.answered) {
      auto it = waiting.rows_.find(rowid);
      if (it != waiting.rows_.end() && it->second.id == row.id) {
        waiting.Count(it->second, false);
        waiting.rows_.erase(it);
      }
    } else {
      unanswered.rows_.emplace(rowid, std::move(row));
    }
  }
  for (const auto& [rowid, row] : unanswered.rows_) unanswered.Count(row, true);
  Clear();
  waiting.Absorb(std::move(unanswered));
}

base::Status SearchWrites::Flush(Connection& conn) {
  // An unanswered row is written with an empty answer. When the answer comes, WriteRow can take
  // the request's text back from that entry.
  for (auto& [rowid, row] : rows_) {
    if (auto st = WriteRow(conn, rowid, row); !st) return st;
  }
  Clear();
  return {};
}

base::Status SearchWrites::WriteRow(Connection& conn, int64_t rowid, Row& row) {
  // Gone meanwhile (deleted), or another request's since: no entry.
  auto owner = conn.Prepare(kRowOwner);
  if (!owner) return std::unexpected(owner.error());
  if (auto st = owner->BindInt64(1, rowid); !st) return st;
  if (auto st = owner->BindText(2, row.id); !st) return st;
  auto found = owner->Step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  auto stmt = conn.Prepare(kSearchRow);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = stmt->BindInt64(1, rowid); !st) return st;
  auto stored = stmt->Step();
  if (!stored) return std::unexpected(stored.error());
  // What was not gathered keeps the text the request's entry holds; an entry of another
  // request at the rowid (one deleted since) keeps nothing.
  const bool same = *stored && stmt->Text(3).value_or("") == row.id;
  auto keep = [&](std::optional<std::string>& text, int column) {
    if (!text) text = std::string(same ? stmt->Text(column).value_or("") : "");
  };
  keep(row.new_text, 0);
  keep(row.answer_text, 1);
  keep(row.tool_inputs, 2);
  // True for another request's entry as well, since the rowid's old entry has to give way whoever
  // it belonged to.
  const bool replace = *stored;
  stmt->Reset();
  return PutSearchEntry(conn, rowid, replace, row.id, *row.new_text, *row.answer_text,
                        *row.tool_inputs);
}

}  // namespace tapwise::store::sqlite
