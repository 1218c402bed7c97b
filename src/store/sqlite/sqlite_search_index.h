// The full-text index of the SQLite history: kSearchShards files beside it
// (`<db_path>-search`, `<db_path>-search2`, ...), each holding the entries of the rows whose
// rowid falls to it and written by a thread of its own (sqlite_search_shard.h). One thread
// tokenises about a hundred MB of text a second; the recorder stores long new prompts
// faster than that, and the shards share the work.
//
// The history's writer hands over the texts its derived commits gathered; each shard takes
// its rows, with its own watermark. Reads attach every shard (sqlite_search_sql.h) and wait
// for all of them.
//
// Thread-safe. The destructor stops the threads (see Close).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/sqlite/sqlite_search_shard.h"
#include "store/sqlite/sqlite_search_writes.h"

namespace tapwise::store::sqlite {

class SearchIndex {
 public:
  using Clock = SearchShard::Clock;

  // Every shard of the index for the history at `history_path` (migrated already), each with
  // `options` of its own; with `rebuild` (rows were given their facts only now, and so have
  // no entries) every entry is made again from the rows. Opening never fails for the index's
  // own sake: a missing or unreadable file is made anew.
  static base::Result<std::unique_ptr<SearchIndex>> Open(const std::string& history_path,
                                                         SearchShard::Options options,
                                                         bool rebuild = false);

  // As SearchShard's, for every shard: the texts go each to the shard of its row.
  void Hand(SearchWrites texts, const std::map<int64_t, int64_t>& row_seqs, int64_t through);
  void RowsDeleted();
  bool WaitIndexed(Clock::time_point deadline);
  bool WaitForgotten(int64_t seq, Clock::time_point deadline);
  bool WaitCleared(int64_t clears, Clock::time_point deadline);
  // The record writes whose entries the shard furthest behind has not written.
  int64_t Pending() const;
  // The last deleted row every shard has taken out.
  int64_t Forgotten() const;
  void Close(Clock::time_point deadline);

 private:
  explicit SearchIndex(std::vector<std::unique_ptr<SearchShard>> shards)
      : shards_(std::move(shards)) {}

  std::vector<std::unique_ptr<SearchShard>> shards_;
};

}  // namespace tapwise::store::sqlite
