// Remembers what each log file yielded for the listing, keyed by its path and stamp (device,
// inode, size, modification and change times), so that a listing reads only the files that
// changed. A stamp that differs in any part is a miss, so an answer is never stale for a
// file whose stamp moved on. Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "conversations/conversation_file.h"
#include "conversations/conversation_service.h"

namespace tapwise::conversations {

class ConversationSummaryCache {
 public:
  // At most this many files are remembered; a listing over more keeps the first ones.
  static constexpr size_t kMaxEntries = 20000;

  // What a file yielded: a summary, or nothing when it fails to read.
  struct Outcome {
    std::optional<ConversationSummary> summary;
  };

  // The outcome remembered for `path` in the state `stamp`, if any.
  std::optional<Outcome> Find(const std::string& path, const FileStamp& stamp) const;

  // Collects the entries of one listing; Commit replaces the cache with them, so files
  // that were not seen by the latest listing are forgotten.
  class Generation {
   public:
    void Add(const std::string& path, const FileStamp& stamp, Outcome outcome);

   private:
    friend class ConversationSummaryCache;
    std::unordered_map<std::string, std::pair<FileStamp, Outcome>> entries_;
  };
  void Commit(Generation generation);

  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::pair<FileStamp, Outcome>> entries_;
};

}  // namespace tapwise::conversations
