/*
 * Looks up remembered outcomes under the lock, while a listing gathers its own entries in a
 * Generation without one until Commit puts them in place as a whole.
 */
#include "conversations/conversation_cache.h"

namespace tapwise::conversations {

std::optional<ConversationSummaryCache::Outcome> ConversationSummaryCache::Find(
    const std::string& path, const FileStamp& stamp) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end() || !(it->second.first == stamp)) return std::nullopt;
  return it->second.second;
}

void ConversationSummaryCache::Generation::Add(const std::string& path, const FileStamp& stamp,
                                               Outcome outcome) {
  // At the limit further files are left out, so the next listing misses them and reads them again.
  if (entries_.size() >= kMaxEntries) return;
  entries_.insert_or_assign(path, std::make_pair(stamp, std::move(outcome)));
}

void ConversationSummaryCache::Commit(Generation generation) {
  std::lock_guard lock(mu_);
  entries_ = std::move(generation.entries_);
}

size_t ConversationSummaryCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace tapwise::conversations
