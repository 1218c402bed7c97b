#include "conversations/conversation_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "base/fd_reader.h"
#include "base/line_reader.h"
#include "conversations/conversation_line.h"
#include "conversations/conversation_notes.h"
#include "conversations/conversation_order.h"
#include "conversations/conversation_text.h"
#include "json/scanner.h"

namespace tapwise::conversations {
namespace {

// Log lines run from a few hundred bytes to megabytes; reading in large pieces keeps the
// number of system calls low on files of hundreds of megabytes.
constexpr size_t kInitialBuffer = 256 * 1024;

base::Error SystemError(std::string_view op, const std::string& path, int err) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += std::strerror(err);
  return base::Error(std::move(m));
}

int64_t Nanos(const struct timespec& ts) { return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec; }

FileStamp StampFrom(const struct stat& st) {
  FileStamp s;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.mtime_nanos = Nanos(st.st_mtim);
  s.ctime_nanos = Nanos(st.st_ctim);
  return s;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Passes a file's bytes on up to a bound, asking every megabyte whether to go on.
class BoundedReader final : public base::Reader {
 public:
  BoundedReader(base::Reader& source, const ReadLimits& limits)
      : source_(source), limits_(limits) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (limits_.stop && read_ >= next_check_) {
      if (limits_.stop()) return base::Fail("reading cancelled");
      next_check_ = read_ + kCheckEvery;
    }
    auto got = source_.Read(buf, n);
    if (!got) return got;
    read_ += static_cast<int64_t>(*got);
    if (read_ > limits_.max_file_bytes) {
      over_ = true;
      return base::Fail("file too large");
    }
    return got;
  }

  bool over() const { return over_; }

 private:
  static constexpr int64_t kCheckEvery = 1 << 20;
  base::Reader& source_;
  const ReadLimits& limits_;
  int64_t read_ = 0;
  int64_t next_check_ = 0;
  bool over_ = false;
};

struct LogRead {
  base::Time mod_time;  // from the stat before opening
  std::optional<base::Error> error;
  bool too_long = false;           // the error is an over-long line
  bool too_large = false;          // the file is over the size bound
  std::optional<FileStamp> stamp;  // the state read, when it did not change meanwhile
};

// Stats and opens `path` and hands every non-empty line to on_line, in file order.
LogRead ReadLogLines(const std::string& path, const ReadLimits& limits,
                     const std::function<void(std::string_view)>& on_line) {
  LogRead read;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    read.error = SystemError("stat", path, errno).Wrap("failed to stat file");
    return read;
  }
  read.mod_time = base::FromTimespec(st.st_mtim);
  // Pipes, devices and sockets (also behind links) are never opened: reading them could
  // block, never end, or have effects of its own.
  if (!S_ISREG(st.st_mode)) {
    read.error = base::Error("open " + path + ": not a regular file").Wrap("failed to open file");
    return read;
  }
  if (st.st_size > limits.max_file_bytes) {
    read.error = base::Error(path + ": file too large");
    read.too_large = true;
    read.stamp = StampFrom(st);
    return read;
  }
  // O_NONBLOCK keeps a file swapped for a named pipe after the stat from blocking the
  // reader; regular files ignore it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    read.error = SystemError("open", path, errno).Wrap("failed to open file");
    return read;
  }
  FdCloser closer(fd);
  struct stat opened {};
  const bool stamped = ::fstat(fd, &opened) == 0;
  if (!stamped || !S_ISREG(opened.st_mode)) {
    read.error = base::Error("open " + path + ": not a regular file").Wrap("failed to open file");
    return read;
  }
  const FileStamp before = StampFrom(opened);

  base::FdReader file(fd, path);
  BoundedReader bounded(file, limits);
  base::LineReader lines(bounded, kMaxLogLineBytes, kInitialBuffer);
  for (;;) {
    auto line = lines.Next();
    if (!line) {
      read.error = line.error().Wrap("scanner error");
      read.too_long = lines.too_long();
      read.too_large = bounded.over();
      break;
    }
    if (!line->has_value()) break;
    if (!(*line)->empty()) on_line(**line);
  }
  if (::fstat(fd, &opened) == 0 && StampFrom(opened) == before) read.stamp = before;
  return read;
}

std::string SessionIDOf(const std::string& path) {
  std::string_view name = path;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos && name.size() > 1) {
    name.remove_prefix(slash + 1);
  }
  constexpr std::string_view kSuffix = ".jsonl";
  if (name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
  return std::string(name);
}

// Earliest and latest of the times that are set.
struct TimeSpan {
  bool any = false;
  base::Time start = base::Time::Zero();
  base::Time end = base::Time::Zero();

  void Add(const base::Time& t) {
    if (t.IsZero()) return;
    if (!any || t < start) start = t;
    if (!any || end < t) end = t;
    any = true;
  }
};

bool IsUserType(std::string_view token) {
  if (token == "\"user\"") return true;
  return token.find('\\') != std::string_view::npos && json::DecodeString(token) == "user";
}

}  // namespace

base::Result<Conversation> parseConversationFile(const std::string& path,
                                                 const std::string& project,
                                                 const ReadLimits& limits) {
  Conversation c;
  auto read = ReadLogLines(path, limits, [&](std::string_view line) {
    ConversationMessage m;
    if (!DecodeConversationLine(line, &m)) return;
    ReadSessionNote(m.Type, line, &c.Notes);
    c.Messages.push_back(std::move(m));
  });
  if (read.error) return std::unexpected(*read.error);
  c.SessionID = SessionIDOf(path);
  c.ProjectPath = project;
  c.ProjectName = project;
  c.FileModTime = read.mod_time;
  if (c.Messages.empty()) return c;

  SortConversationRecords(&c.Messages);
  TimeSpan span;
  for (const ConversationMessage& m : c.Messages) span.Add(m.ParsedTime);
  c.StartTime = span.any ? span.start : c.FileModTime;
  c.EndTime = span.any ? span.end : c.FileModTime;
  c.MessageCount = static_cast<int64_t>(c.Messages.size());
  return c;
}

SummaryReading SummarizeConversationFile(const std::string& path, const std::string& project,
                                         const ReadLimits& limits) {
  ConversationSummary s;
  TimeSpan span;
  bool have_preview = false;
  base::Time preview_time;
  FileOrderClock clock;
  LogRead read = ReadLogLines(path, limits, [&](std::string_view line) {
    LineFields f;
    if (!ScanConversationLine(line, &f)) return;
    ++s.MessageCount;
    const std::string_view ts = f.text[LineFields::kTimestamp];
    const base::Time own =
        ts.empty() ? base::Time::Zero() : ParseMessageTime(json::DecodeString(ts));
    span.Add(own);
    const base::Time t = clock.SortTime(own);
    ReadSessionNote(json::DecodeString(f.text[LineFields::kType]), line, &s.Notes);
    // The preview is the first user text in time order, file order among equal times: a
    // later line replaces it only when it is strictly earlier.
    if (!IsUserType(f.text[LineFields::kType])) return;
    if (have_preview && !(t < preview_time)) return;
    std::string text = ExtractTextFromMessage(f.message);
    if (text.empty()) return;
    s.FirstMessage = PreviewText(text);
    preview_time = t;
    have_preview = true;
  });
  SummaryReading r;
  if (read.too_large) {
    // Listed with what the directory tells, and marked: nothing of it is read.
    ConversationSummary large;
    large.SessionID = SessionIDOf(path);
    large.ProjectName = project;
    large.FileModTime = read.mod_time;
    large.StartTime = large.EndTime = read.mod_time;
    large.TooLarge = true;
    r.summary = std::move(large);
    r.stamp = read.stamp;
    return r;
  }
  if (read.error) {
    r.error = std::move(read.error);
    if (read.too_long) r.stamp = read.stamp;
    return r;
  }
  s.SessionID = SessionIDOf(path);
  s.ProjectName = project;
  s.FileModTime = read.mod_time;
  if (s.MessageCount > 0) {
    s.StartTime = span.any ? span.start : s.FileModTime;
    s.EndTime = span.any ? span.end : s.FileModTime;
  }
  r.summary = std::move(s);
  r.stamp = read.stamp;
  return r;
}

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return StampFrom(st);
}

}  // namespace tapwise::conversations
