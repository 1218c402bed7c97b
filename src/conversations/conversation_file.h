// Reading one conversation log file: line splitting with the 10 MiB line limit, the whole
// record (parseConversationFile) and the summary-only reading the listing uses.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "conversations/conversation_service.h"

namespace tapwise::conversations {

// A line together with its line feed may take at most this many bytes.
inline constexpr size_t kMaxLogLineBytes = 10 * 1024 * 1024;

// The most of one log file that is read unless configured otherwise.
inline constexpr int64_t kDefaultMaxFileBytes = int64_t{2} << 30;

// Bounds on reading one log file: only regular files are read (links followed; pipes,
// devices and sockets fail with "not a regular file"), at most max_file_bytes of them
// (beyond: "file too large"), and `stop`, when set, is asked every megabyte whether the
// reading is still wanted (when not: "reading cancelled").
struct ReadLimits {
  int64_t max_file_bytes = kDefaultMaxFileBytes;
  std::function<bool()> stop;
};

// What identifies one state of a file's content for the listing cache.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = 0;
  int64_t mtime_nanos = 0;
  int64_t ctime_nanos = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Reads one log file completely. SessionID is the file name without ".jsonl"; ProjectPath
// and ProjectName are `project` unchanged. Fails with "failed to stat file: ...", "failed
// to open file: ..." or "scanner error: ...".
base::Result<Conversation> parseConversationFile(const std::string& path,
                                                 const std::string& project,
                                                 const ReadLimits& limits = {});

// A summary read from one log file.
struct SummaryReading {
  std::optional<ConversationSummary> summary;  // nullopt when the file failed
  std::optional<base::Error> error;            // why it failed
  // The file's state when the outcome follows from that state alone: the file did not
  // change while it was read, and it either read fine or holds an over-long line.
  std::optional<FileStamp> stamp;
};

// Reads one log file for its summary only; it accepts and counts exactly the lines that
// parseConversationFile does and fails in the same cases.
// A file over limits.max_file_bytes yields a summary with TooLarge set and nothing read
// from it.
SummaryReading SummarizeConversationFile(const std::string& path, const std::string& project,
                                         const ReadLimits& limits = {});

// The stamp of the file at `path` (links followed), or nullopt when it cannot be read.
std::optional<FileStamp> StampOf(const std::string& path);

}  // namespace tapwise::conversations
