/*
 * Spreads the work of the full-text index over its shards and joins their answers into one. A row
 * belongs to the shard numbered by its rowid modulo the shard count, and hand-overs are split by
 * that same rule. Waits succeed when every shard does, and progress is reported as that of the
 * shard furthest behind. No lock is taken here, as each shard guards its own state.
 */
#include "store/sqlite/sqlite_search_index.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "store/sqlite/sqlite_search_build.h"
#include "store/sqlite/sqlite_search_sql.h"

namespace tapwise::store::sqlite {

base::Result<std::unique_ptr<SearchIndex>> SearchIndex::Open(const std::string& history_path,
                                                             SearchShard::Options options,
                                                             bool rebuild) {
  std::vector<std::unique_ptr<SearchShard>> shards;
  for (int k = 0; k < kSearchShards; ++k) {
    auto shard = SearchShard::Open(SearchIndexPath(history_path, k), history_path,
                                   Shard{k, kSearchShards}, options, rebuild);
    // The shards opened before a failure are destroyed with the vector, which stops their threads.
    if (!shard) return std::unexpected(shard.error());
    shards.push_back(std::move(*shard));
  }
  return std::unique_ptr<SearchIndex>(new SearchIndex(std::move(shards)));
}

void SearchIndex::Hand(SearchWrites texts, const std::map<int64_t, int64_t>& row_seqs,
                       int64_t through) {
  const int count = static_cast<int>(shards_.size());
  std::vector<SearchWrites> parts = texts.Split(count);
  std::vector<std::map<int64_t, int64_t>> seqs(shards_.size());
  // The remainder must agree with Shard::Holds: with four shards, rowid 6 goes to shard 2.
  for (const auto& [rowid, seq] : row_seqs) seqs[static_cast<size_t>(rowid % count)][rowid] = seq;
  // Every shard hears of `through`, texts of its own or none.
  for (size_t k = 0; k < shards_.size(); ++k) {
    shards_[k]->Hand(std::move(parts[k]), std::move(seqs[k]), through);
  }
}

void SearchIndex::RowsDeleted() {
  for (auto& shard : shards_) shard->RowsDeleted();
}

bool SearchIndex::WaitIndexed(Clock::time_point deadline) {
  bool all = true;
  // The call stands before `&& all`, so a shard that timed out does not keep the later ones from
  // being woken and waited for. The deadline is a point in time shared by them all.
  for (auto& shard : shards_) all = shard->WaitIndexed(deadline) && all;
  return all;
}

bool SearchIndex::WaitForgotten(int64_t seq, Clock::time_point deadline) {
  bool all = true;
  for (auto& shard : shards_) all = shard->WaitForgotten(seq, deadline) && all;
  return all;
}

bool SearchIndex::WaitCleared(int64_t clears, Clock::time_point deadline) {
  bool all = true;
  for (auto& shard : shards_) all = shard->WaitCleared(clears, deadline) && all;
  return all;
}

int64_t SearchIndex::Pending() const {
  int64_t most = 0;
  for (const auto& shard : shards_) most = std::max(most, shard->Pending());
  return most;
}

int64_t SearchIndex::Forgotten() const {
  int64_t least = std::numeric_limits<int64_t>::max();
  // The minimum, since a deletion is done once the slowest shard has taken it out.
  for (const auto& shard : shards_) least = std::min(least, shard->Forgotten());
  return shards_.empty() ? 0 : least;
}

void SearchIndex::Close(Clock::time_point deadline) {
  for (auto& shard : shards_) shard->Close(deadline);
}

}  // namespace tapwise::store::sqlite
