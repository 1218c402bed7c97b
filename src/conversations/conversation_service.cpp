/*
 * Serves conversations and summaries from log files below one root. Full reads parse files on the
 * calling thread, while a summary listing first asks a cache, reads what is missing on several
 * threads, and then stores the outcomes and groups them by project. Subagent logs are set aside
 * during grouping and attached once the possible parents are in place. A stop check can end the
 * longer reads, which then fail instead of returning a partial list.
 */
#include "conversations/conversation_service.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "conversations/conversation_cache.h"
#include "conversations/conversation_file.h"
#include "conversations/conversation_notes.h"
#include "conversations/conversation_paths.h"

namespace tapwise::conversations {
namespace {

constexpr std::string_view kLogSuffix = ".jsonl";
constexpr unsigned kMaxReaders = 8;

template <class T>
void SortNewestFileFirst(std::vector<T>* list) {
  // Stable, so files with equal times keep the order they were found in.
  std::stable_sort(list->begin(), list->end(),
                   [](const T& a, const T& b) { return b.FileModTime < a.FileModTime; });
}

// A path refused for leaving the root, shown without NUL bytes.
std::string Missing(std::string_view op, std::string path) {
  std::replace(path.begin(), path.end(), '\0', '?');
  return std::string(op) + " " + path + ": No such file or directory";
}

// Calls work(i) for every i below n, on up to kMaxReaders threads.
template <class F>
void ForEachParallel(size_t n, F&& work) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  // The count includes the calling thread: with 16 cores, 3 items use 3 threads and 100 items use
  // 8.
  const size_t threads = std::min<size_t>({n, hw, kMaxReaders});
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) work(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto run = [&] {
    // fetch_add hands out each index once, so no two threads work on the same item. `work` runs
    // concurrently and must not share unguarded state between indexes.
    for (size_t i; (i = next.fetch_add(1)) < n;) work(i);
  };
  std::vector<std::thread> pool;
  try {
    // Starts at 1 because the calling thread does its own share below.
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(run);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones started and this one share the work.
  }
  run();
  // The threads use locals of this call by reference, so they have to finish before it returns.
  for (std::thread& t : pool) t.join();
}

// Lists each subagent log under its parent session; a log whose parent session has no log
// of its own stays a conversation of its directory.
void NestSubagentLogs(const std::vector<LogFileEntry>& entries, const std::vector<size_t>& logs,
                      std::vector<std::optional<ConversationSummary>>& found,
                      std::map<std::string, std::vector<ConversationSummary>>* by_project) {
  // Runs after the ordinary summaries are in by_project, or parents would be missed. `logs` holds
  // just indexes with a summary and a directory that ParentOfSubagentLog accepted, so its result
  // needs no second check.
  for (size_t i : logs) {
    std::string parent_project, parent_session;
    ParentOfSubagentLog(entries[i].project, &parent_project, &parent_session);
    // Looked up anew for each log, because a push_back into by_project can move the summaries and
    // leave an old pointer dangling.
    ConversationSummary* parent = nullptr;
    if (auto it = by_project->find(parent_project); it != by_project->end()) {
      for (ConversationSummary& s : it->second) {
        if (s.SessionID == parent_session) parent = &s;
      }
    }
    if (parent == nullptr) {
      (*by_project)[entries[i].project].push_back(std::move(*found[i]));
    } else {
      parent->Subagents.push_back(SubagentFromSummary(entries[i].path, *found[i]));
    }
  }
}

// Holds the root and the size limit unchanged for its lifetime; the summary cache is the one
// member that changes between calls.
class conversationService final : public ConversationService {
 public:
  conversationService(std::string root, int64_t max_file_bytes)
      : claudeProjectsPath_(std::move(root)), max_file_bytes_(max_file_bytes) {}

  base::Result<Conversation> GetConversation(const std::string& project,
                                             const std::string& session_id) override {
    const std::string path = ConversationFilePath(claudeProjectsPath_, project, session_id);
    // The path was refused as text, without looking at the disk. The error is worded like a failed
    // stat on an absent file, so the caller gets the same kind of message.
    if (path.empty()) {
      base::Error missing(Missing(
          "stat", JoinPath({claudeProjectsPath_, project, session_id + std::string(kLogSuffix)})));
      return base::Fail(missing.Wrap("failed to stat file"), "failed to parse conversation");
    }
    auto c = parseConversationFile(path, project, Limits({}));
    if (!c) return base::Fail(c.error(), "failed to parse conversation");
    return c;
  }

  base::Result<std::map<std::string, std::vector<Conversation>>> GetConversations() override {
    std::map<std::string, std::vector<Conversation>> out;
    for (const LogFileEntry& e : FindLogFiles(claudeProjectsPath_)) {
      auto c = parseConversationFile(e.path, e.project, Limits({}));
      // A file that cannot be parsed is skipped and does not fail the whole call.
      if (c) out[e.project].push_back(std::move(*c));
    }
    for (auto& [project, list] : out) SortNewestFileFirst(&list);
    return out;
  }

  base::Result<std::vector<Conversation>> GetConversationsByProject(
      const std::string& project) override {
    return GetConversationsByProject(project, StopCheck());
  }

  base::Result<std::vector<Conversation>> GetConversationsByProject(
      const std::string& project, const StopCheck& stop) override {
    const std::string dir = ProjectDirectory(claudeProjectsPath_, project);
    if (dir.empty()) {
      return base::Fail(base::Error(Missing("open", JoinPath({claudeProjectsPath_, project}))),
                        "failed to read project directory");
    }
    auto names = ListDirectory(dir);
    if (!names) return base::Fail(names.error(), "failed to read project directory");
    std::vector<Conversation> out;
    const ReadLimits limits = Limits(stop);
    for (const std::string& name : *names) {
      if (!std::string_view(name).ends_with(kLogSuffix)) continue;
      // Asked before each log, so a cancelled call does not start on another file.
      if (stop && stop()) return base::Fail("reading cancelled");
      auto c = parseConversationFile(dir + "/" + name, project, limits);
      // Unlike GetConversations, this drops conversations without messages.
      if (c && c->MessageCount > 0) out.push_back(std::move(*c));
    }
    // Asked again because the stop may have come during the last file and cut its reading short.
    if (stop && stop()) return base::Fail("reading cancelled");
    SortNewestFileFirst(&out);
    return out;
  }

  base::Result<std::vector<ConversationSummary>> GetConversationSummaries() override {
    return GetConversationSummaries(StopCheck());
  }

  // Works in three steps: find cached outcomes, read the misses in parallel, then group on one
  // thread. The vectors `entries`, `found` and `stamps` share one index throughout.
  base::Result<std::vector<ConversationSummary>> GetConversationSummaries(
      const StopCheck& stop) override {
    const std::vector<LogFileEntry> entries = FindLogFiles(claudeProjectsPath_);
    std::vector<std::optional<ConversationSummary>> found(entries.size());
    std::vector<std::optional<FileStamp>> stamps(entries.size());
    std::vector<size_t> misses;
    for (size_t i = 0; i < entries.size(); ++i) {
      stamps[i] = StampOf(entries[i].path);
      std::optional<ConversationSummaryCache::Outcome> hit;
      if (stamps[i]) hit = cache_.Find(entries[i].path, *stamps[i]);
      // A hit without a summary counts too: the file gave none before and need not be read again.
      // A cached summary that names another project is not reused.
      if (hit && (!hit->summary || hit->summary->ProjectName == entries[i].project)) {
        found[i] = std::move(hit->summary);
      } else {
        // The early stamp is dropped so that the one stored later comes from the reading itself
        // and belongs to the content that was read.
        stamps[i].reset();
        misses.push_back(i);
      }
    }

    // Sized up front so that each worker writes to its own slot and needs no lock.
    std::vector<SummaryReading> readings(misses.size());
    const ReadLimits limits = Limits(stop);
    std::atomic<bool> stopped{false};
    ForEachParallel(misses.size(), [&](size_t k) {
      // Once one worker sees the stop, the others skip their remaining files. `stop` can be called
      // from several threads at once.
      if (stopped.load() || (stop && stop())) {
        stopped.store(true);
        return;
      }
      const LogFileEntry& e = entries[misses[k]];
      readings[k] = SummarizeConversationFile(e.path, e.project, limits);
    });
    // A reading cut short says nothing about its file: nothing of this listing is kept.
    if (stopped.load() || (stop && stop())) return base::Fail("reading cancelled");
    for (size_t k = 0; k < misses.size(); ++k) {
      found[misses[k]] = std::move(readings[k].summary);
      stamps[misses[k]] = readings[k].stamp;
    }

    // Filled from the files of this listing alone, so deleted logs are not carried into it.
    ConversationSummaryCache::Generation generation;
    std::map<std::string, std::vector<ConversationSummary>> by_project;
    std::vector<size_t> subagent_logs;
    for (size_t i = 0; i < entries.size(); ++i) {
      // Has to come before the move below, which would leave an empty summary to store. Files
      // without a summary are added as well, which is what lets a later listing skip them; those
      // without a stamp are not.
      if (stamps[i]) generation.Add(entries[i].path, *stamps[i], {found[i]});
      if (!found[i]) continue;
      std::string parent_project, parent_session;
      if (ParentOfSubagentLog(entries[i].project, &parent_project, &parent_session)) {
        subagent_logs.push_back(i);
      } else {
        by_project[entries[i].project].push_back(std::move(*found[i]));
      }
    }
    cache_.Commit(std::move(generation));
    // The cache received its copies before this step, so they hold no nesting from this listing;
    // it is worked out afresh each time.
    NestSubagentLogs(entries, subagent_logs, found, &by_project);

    std::vector<ConversationSummary> out;
    for (auto& [project, list] : by_project) {
      // Sorting waits until after nesting so that logs without a parent are ordered too. Projects
      // themselves come out in the key order of the map.
      SortNewestFileFirst(&list);
      for (ConversationSummary& s : list) out.push_back(std::move(s));
    }
    return out;
  }

 private:
  ReadLimits Limits(StopCheck stop) const { return ReadLimits{max_file_bytes_, std::move(stop)}; }

  const std::string claudeProjectsPath_;
  const int64_t max_file_bytes_;
  ConversationSummaryCache cache_;
};

}  // namespace

std::string DefaultConversationsRoot() {
  const char* home = std::getenv("HOME");
  // Without a usable HOME the root is relative to the working directory.
  if (home == nullptr || *home == '\0') return ".claude/projects";
  return JoinPath({home, ".claude", "projects"});
}

std::unique_ptr<ConversationService> NewConversationService(int64_t max_file_bytes) {
  return NewConversationServiceAt(DefaultConversationsRoot(), max_file_bytes);
}

std::unique_ptr<ConversationService> NewConversationServiceAt(std::string root,
                                                              int64_t max_file_bytes) {
  return std::make_unique<conversationService>(std::move(root), max_file_bytes);
}

}  // namespace tapwise::conversations
