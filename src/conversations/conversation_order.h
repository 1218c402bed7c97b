// The order of a conversation's records: by time, where a record without a usable
// timestamp keeps its place in the file (it takes the time of the record before it).
#pragma once

#include <vector>

#include "base/time.h"
#include "conversations/conversation_service.h"

namespace tapwise::conversations {

// Feeds records in file order; gives each the time it sorts by.
class FileOrderClock {
 public:
  base::Time SortTime(const base::Time& own) {
    if (!own.IsZero()) last_ = own;
    return last_;
  }

 private:
  base::Time last_ = base::Time::Zero();
};

// Sorts records given in file order by their sort times, file order among equal ones.
void SortConversationRecords(std::vector<ConversationMessage>* messages);

}  // namespace tapwise::conversations
