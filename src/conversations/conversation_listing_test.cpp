// The summary listing: it must agree with summaries built from whole conversations, and its
// cache must never hand out an answer for a file that changed.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "conversations/conversation_cache.h"
#include "conversations/conversation_service.h"
#include "support/conversation_test_tree.h"

namespace tapwise::conversations {
namespace {

using testing::ConversationTree;

// Joins the compared fields into one text, so that a mismatch prints readably. A dash stands for
// an unset cost, which keeps it apart from a cost of zero.
std::string Describe(const ConversationSummary& s) {
  return s.ProjectName + "|" + s.SessionID + "|" + std::to_string(s.MessageCount) + "|" +
         base::FormatRFC3339Nano(s.StartTime) + "|" + base::FormatRFC3339Nano(s.EndTime) + "|" +
         base::FormatRFC3339Nano(s.FileModTime) + "|" + s.FirstMessage + "|" + s.Notes.Title + "|" +
         (s.Notes.ClientCostUSD ? std::to_string(*s.Notes.ClientCostUSD) : "-");
}

// Keeps the order of the list, so listings compared this way must agree in order as well as in
// content.
std::vector<std::string> Describe(const std::vector<ConversationSummary>& list) {
  std::vector<std::string> out;
  for (const ConversationSummary& s : list) out.push_back(Describe(s));
  return out;
}

// Summaries from the reader's own listing and from whole conversations.
void ExpectListingsAgree(ConversationService& service) {
  auto fast = service.GetConversationSummaries();
  // The qualified name skips virtual dispatch and runs the base class's version on the same
  // object, which serves as the reference.
  auto reference = service.ConversationService::GetConversationSummaries();
  ASSERT_TRUE(fast);
  ASSERT_TRUE(reference);
  EXPECT_EQ(Describe(*fast), Describe(*reference));
}

// message is raw JSON and brings its own quotes. An empty timestamp leaves the member out, which
// differs from writing an empty string.
std::string User(const std::string& timestamp, const std::string& message) {
  std::string line = "{\"type\":\"user\",\"message\":" + message;
  if (!timestamp.empty()) line += ",\"timestamp\":\"" + timestamp + "\"";
  return line + "}\n";
}

TEST(ConversationListingTest, SummariesAgreeWithWholeConversationsOnAMixedTree) {
  ConversationTree tree;
  // The three bytes of the euro sign take offsets 199 to 201, so a cut at 200 bytes would split
  // it; the expected text below drops it whole and ends in dots.
  const std::string long_text = std::string(199, 'x') + "\xE2\x82\xAC and more";
  // Six lines count: three user lines with valid members, the USER line, the reply and null. Blank
  // lines, {bad and the three with a member of the wrong type do not. The first message is the
  // 10:00:07 one: the line of 10:00:05 has no text, and USER is not user, since values are
  // compared with regard to case.
  tree.Write(
      "p/mixed.jsonl",
      "\n  \n{bad\n"
      "{\"type\":\"user\",\"isSidechain\":\"yes\",\"message\":\"wrong type\"}\n"
      "{\"type\":5,\"message\":\"wrong type\"}\n"
      "{\"type\":\"user\",\"parentUuid\":7,\"message\":\"wrong type\"}\n" +
          User("2024-03-01T10:00:05Z", "{\"content\":[{\"type\":\"tool_result\"}]}") +
          User("2024-03-01T10:00:09Z", "\"later text\"") +
          User("2024-03-01T10:00:07Z", "{\"content\":\"earlier text\"}") +
          "{\"type\":\"USER\",\"message\":\"not a user\",\"timestamp\":\"2024-03-01T10:00:00Z\"}\n"
          "{\"type\":\"assistant\",\"message\":\"reply\",\"timestamp\":\"2024-03-01T10:00:01Z\"}"
          "\r\n"
          "null\n");
  // Lines without a readable time stay behind the timed line they follow, so the timed text is
  // expected first.
  tree.Write("p/untimed_after.jsonl", User("2024-03-01T10:00:00Z", "\"timed\"") +
                                          User("", "\"untimed stays after\"") +
                                          User("not a time", "\"also untimed\""));
  tree.Write("p/untimed_before.jsonl",
             User("", "\"untimed at the start\"") + User("2024-03-01T10:00:00Z", "\"timed\""));
  // 12:00 at +02:00 is 10:00 UTC, the same instant as the line before, so the order in the file
  // decides.
  tree.Write("p/ties.jsonl", User("2024-03-01T10:00:00Z", "\"first of equals\"") +
                                 User("2024-03-01T12:00:00+02:00", "\"second of equals\""));
  tree.Write("p/escaped.jsonl",
             "{\"t\\u0079pe\":\"\\u0075ser\",\"message\":{\"content\":\"escaped \\u00e9\"}}\n");
  tree.Write("p/long.jsonl",
             User("", "{\"content\":[{\"type\":\"text\",\"text\":\"" + long_text + "\"}]}"));
  tree.Write("p/no_text.jsonl", User("", "{\"content\":[{\"type\":\"tool_result\"}]}") +
                                    "{\"type\":\"assistant\",\"message\":\"hi\"}\n");
  tree.Write("p/empty.jsonl", "");
  tree.Write("p/only_bad.jsonl", "{bad\n{\"type\":[]}\n");
  tree.Write("q/nested/deep.jsonl", User("2024-01-01T00:00:00+05:00", "\"deep\""));
  // Two files get one modification time, so the two listings have to agree on their order without
  // help from it.
  tree.SetModTime("p/ties.jsonl", 1700000000, 5);
  tree.SetModTime("p/long.jsonl", 1700000000, 5);

  auto service = NewConversationService();
  ExpectListingsAgree(*service);
  // Once more from the cache.
  ExpectListingsAgree(*service);

  auto summaries = service->GetConversationSummaries();
  ASSERT_TRUE(summaries);
  std::map<std::string, ConversationSummary> by_id;
  for (const auto& s : *summaries) by_id[s.SessionID] = s;
  EXPECT_EQ(by_id["mixed"].MessageCount, 6);
  EXPECT_EQ(by_id["mixed"].FirstMessage, "earlier text");
  EXPECT_EQ(by_id["untimed_after"].FirstMessage, "timed");
  EXPECT_EQ(by_id["untimed_before"].FirstMessage, "untimed at the start");
  EXPECT_EQ(by_id["ties"].FirstMessage, "first of equals");
  EXPECT_EQ(by_id["escaped"].FirstMessage, "escaped \xC3\xA9");
  EXPECT_EQ(by_id["long"].FirstMessage, std::string(199, 'x') + "...");
  EXPECT_EQ(by_id["no_text"].FirstMessage, "");
  EXPECT_EQ(by_id["empty"].MessageCount, 0);
  EXPECT_TRUE(by_id["empty"].EndTime.IsZero());
  EXPECT_EQ(by_id["only_bad"].MessageCount, 0);
  EXPECT_EQ(by_id["deep"].ProjectName, "q/nested");
}

// Random lines built from fragments that are valid or not, in many combinations.
std::string RandomLine(std::mt19937& rng) {
  auto pick = [&](const std::vector<std::string>& options) {
    return options[std::uniform_int_distribution<size_t>(0, options.size() - 1)(rng)];
  };
  // Picked with repetition, so a line can hold the same member twice, in two letter cases or with
  // null after a text. One bad fragment, such as 01 or a number for type, spoils the whole line.
  const std::vector<std::string> members = {
      "\"type\":\"user\"",
      "\"type\":\"assistant\"",
      "\"Type\":\"user\"",
      "\"type\":null",
      "\"type\":1",
      "\"isSidechain\":false",
      "\"isSidechain\":\"no\"",
      "\"parentUuid\":null",
      "\"parentUuid\":[]",
      "\"uuid\":\"x\"",
      "\"timestamp\":\"2024-02-02T02:02:02Z\"",
      "\"timestamp\":\"2024-02-02T01:02:03.25-01:00\"",
      "\"timestamp\":\"2024-02-02T02:02:0\"",
      "\"timestamp\":\"\"",
      "\"timestamp\":5",
      "\"message\":\"str\"",
      "\"message\":\"\"",
      "\"message\":{\"content\":\"c\"}",
      "\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"t\"}]}",
      "\"message\":[{\"type\":\"text\",\"text\":\"arr\"}]",
      "\"message\":{\"content\":[]}",
      "\"message\":null",
      "\"message\":{bad}",
      "\"other\":[1,{\"a\":null}]",
      "\"other\":01",
      "\"cwd\":\"\\ud800\"",
      "\"cwd\":\"\\x\""};
  const int n = std::uniform_int_distribution<int>(0, 5)(rng);
  std::string line = "{";
  for (int i = 0; i < n; ++i) {
    if (i > 0) line += ",";
    line += pick(members);
  }
  line += "}";
  // Ten equal cases: null, cut off, CRLF and blank come up once in ten each, and the other six
  // leave the line as built.
  switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
    case 0:
      return "null\n";
    case 1:
      return line.substr(0, line.size() / 2) + "\n";  // cut off
    case 2:
      return line + "\r\n";
    case 3:
      return "\n";
    default:
      return line + "\n";
  }
}

TEST(ConversationListingTest, SummariesAgreeOnRandomLines) {
  ConversationTree tree;
  // A fixed seed makes the lines the same on each run with a given standard library, so a failure
  // can be repeated.
  std::mt19937 rng(20240601);
  for (int f = 0; f < 60; ++f) {
    std::string content;
    const int lines = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int i = 0; i < lines; ++i) content += RandomLine(rng);
    tree.Write("r" + std::to_string(f % 4) + "/f" + std::to_string(f) + ".jsonl", content);
  }
  auto service = NewConversationService();
  ExpectListingsAgree(*service);
}

TEST(ConversationListingTest, ChangedFilesAreReadAgain) {
  ConversationTree tree;
  tree.Write("p/s.jsonl", User("2024-01-01T00:00:00Z", "\"aaaa\""));
  tree.Write("p/gone.jsonl", User("", "\"bye\""));
  // One line of 10 MiB without a line end; the listing is expected to leave the file out.
  tree.Write("p/long.jsonl", std::string(10 * 1024 * 1024, 'x'));
  tree.SetModTime("p/s.jsonl", 1700000000);
  auto service = NewConversationService();
  // Lists anew on each call, so the checks below see what the cache does after the change just
  // made.
  auto summary_of = [&](const std::string& id) -> std::optional<ConversationSummary> {
    auto list = service->GetConversationSummaries();
    EXPECT_TRUE(list);
    for (const auto& s : *list) {
      if (s.SessionID == id) return s;
    }
    return std::nullopt;
  };
  ASSERT_EQ(summary_of("s")->FirstMessage, "aaaa");
  EXPECT_FALSE(summary_of("long"));  // over-long line

  // Appending a line.
  tree.Append("p/s.jsonl", User("2024-01-02T00:00:00Z", "\"more\""));
  // Puts back the old modification time, so the growth in size can give the change away where that
  // time does not.
  tree.SetModTime("p/s.jsonl", 1700000000);
  EXPECT_EQ(summary_of("s")->MessageCount, 2);

  // Same size, new modification time.
  tree.Write("p/s.jsonl",
             User("2024-01-01T00:00:00Z", "\"bbbb\"") + User("2024-01-02T00:00:00Z", "\"more\""));
  tree.SetModTime("p/s.jsonl", 1700000100);
  EXPECT_EQ(summary_of("s")->FirstMessage, "bbbb");

  // Same size and the old modification time put back: the change time still moved.
  tree.Write("p/s.jsonl",
             User("2024-01-01T00:00:00Z", "\"cccc\"") + User("2024-01-02T00:00:00Z", "\"more\""));
  tree.SetModTime("p/s.jsonl", 1700000100);
  EXPECT_EQ(summary_of("s")->FirstMessage, "cccc");

  // Removed, added and repaired files.
  std::filesystem::remove(tree.root() + "/p/gone.jsonl");
  tree.Write("p/long.jsonl", User("", "\"fixed\""));
  tree.Write("p/new.jsonl", User("", "\"new\""));
  EXPECT_FALSE(summary_of("gone"));
  // A file that failed before must be read again too: a remembered failure holds just for the old
  // stamp.
  EXPECT_EQ(summary_of("long")->FirstMessage, "fixed");
  EXPECT_EQ(summary_of("new")->FirstMessage, "new");
}

TEST(ConversationListingTest, ConcurrentListingsAgree) {
  ConversationTree tree;
  for (int i = 0; i < 30; ++i) {
    tree.Write("p" + std::to_string(i % 3) + "/s" + std::to_string(i) + ".jsonl",
               User("2024-01-01T00:00:0" + std::to_string(i % 10) + "Z", "\"text\""));
  }
  auto service = NewConversationService();
  auto expected = service->ConversationService::GetConversationSummaries();
  ASSERT_TRUE(expected);
  // Sized before the threads start and not resized while they run, so each thread can write its
  // own element without a lock.
  std::vector<std::vector<std::string>> results(6);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) r = Describe(*service->GetConversationSummaries());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, Describe(*expected));
}

TEST(ConversationSummaryCacheTest, AnyChangeOfTheStampMisses) {
  ConversationSummaryCache cache;
  // No field is 9, the value put into one field at a time below, so each pass of that loop is a
  // real change.
  const FileStamp stamp{.device = 1, .inode = 2, .size = 3, .mtime_nanos = 4, .ctime_nanos = 5};
  ConversationSummary s;
  s.SessionID = "s";
  ConversationSummaryCache::Generation g;
  g.Add("/r/p/s.jsonl", stamp, {s});
  // An entry without a summary records a file that gave none. Find must then return a hit with an
  // empty summary, which differs from the miss of an unknown path.
  g.Add("/r/p/bad.jsonl", stamp, {std::nullopt});
  cache.Commit(std::move(g));

  ASSERT_TRUE(cache.Find("/r/p/s.jsonl", stamp));
  EXPECT_EQ(cache.Find("/r/p/s.jsonl", stamp)->summary->SessionID, "s");
  auto failed = cache.Find("/r/p/bad.jsonl", stamp);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->summary);
  for (int part = 0; part < 5; ++part) {
    FileStamp changed = stamp;
    // The two null slots stand for device and inode, which are set by name; parts 2 to 4 go
    // through the pointers.
    int64_t* fields[] = {nullptr, nullptr, &changed.size, &changed.mtime_nanos,
                         &changed.ctime_nanos};
    if (part == 0) changed.device = 9;
    if (part == 1) changed.inode = 9;
    if (fields[part]) *fields[part] = 9;
    EXPECT_FALSE(cache.Find("/r/p/s.jsonl", changed)) << part;
  }
  EXPECT_FALSE(cache.Find("/r/p/other.jsonl", stamp));

  // A new generation forgets what it did not see, and holds a bounded number of files.
  ConversationSummaryCache::Generation big;
  // Ten more files than the bound, so some must be dropped; the size checked at the end is exactly
  // the bound.
  for (size_t i = 0; i < ConversationSummaryCache::kMaxEntries + 10; ++i) {
    big.Add("/f" + std::to_string(i), stamp, {s});
  }
  cache.Commit(std::move(big));
  EXPECT_FALSE(cache.Find("/r/p/s.jsonl", stamp));
  EXPECT_EQ(cache.size(), ConversationSummaryCache::kMaxEntries);
}

}  // namespace
}  // namespace tapwise::conversations
