/*
 * Sorts records through pairs of sort time and index, so the messages themselves are moved only
 * after the order is settled.
 */
#include "conversations/conversation_order.h"

#include <algorithm>
#include <utility>

namespace tapwise::conversations {

void SortConversationRecords(std::vector<ConversationMessage>* messages) {
  FileOrderClock clock;
  std::vector<std::pair<base::Time, size_t>> keys;
  keys.reserve(messages->size());
  for (size_t i = 0; i < messages->size(); ++i) {
    // The clock has to see records in file order, as an untimed one takes the last time seen.
    keys.emplace_back(clock.SortTime((*messages)[i].ParsedTime), i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ConversationMessage> sorted;
  sorted.reserve(messages->size());
  for (const auto& [time, index] : keys) sorted.push_back(std::move((*messages)[index]));
  *messages = std::move(sorted);
}

}  // namespace tapwise::conversations
