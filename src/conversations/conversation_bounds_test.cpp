// Reading conversation logs safely: only regular files, bounded in size, and a listing that
// stops when it is no longer wanted.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "conversations/conversation_service.h"
#include "support/conversation_test_tree.h"

namespace tapwise::conversations {
namespace {

using testing::ConversationTree;

// One whole record with its line feed, so kLine.size() serves below as the unit for file bounds
// and message counts.
const std::string kLine =
    R"({"type":"user","message":"hello","timestamp":"2024-03-01T10:00:00Z","sessionId":"s"})"
    "\n";

// Puts project, session, mark and count into one string per summary, such as "p/large too large
// 0", so that one comparison also covers the order of the listing.
std::vector<std::string> Listed(const std::vector<ConversationSummary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    out.push_back(s.ProjectName + "/" + s.SessionID + (s.TooLarge ? " too large" : "") + " " +
                  std::to_string(s.MessageCount));
  }
  return out;
}

// A FIFO nobody writes to would block a reader for good, /dev/urandom never ends, a socket
// cannot be read at all: every listing skips them, whatever links lead there.
TEST(ConversationBoundsTest, OnlyRegularFilesAreRead) {
  ConversationTree tree;
  tree.Write("p/good.jsonl", kLine);
  ASSERT_EQ(::mkfifo((tree.root() + "/p/fifo.jsonl").c_str(), 0600), 0);
  tree.Link("/dev/urandom", "p/random.jsonl");
  tree.Link("/dev/zero", "p/zero.jsonl");
  tree.Link(tree.root() + "/p/fifo.jsonl", "p/fifo-link.jsonl");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = tree.root() + "/p/sock.jsonl";
  // The copy below has no bound of its own. Staying strictly shorter than sun_path also leaves a
  // zero byte from the initialised addr after the path.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto service = NewConversationService();
  auto summaries = service->GetConversationSummaries();
  ASSERT_TRUE(summaries);
  EXPECT_EQ(Listed(*summaries), std::vector<std::string>{"p/good 1"});
  auto all = service->GetConversations();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->at("p").size(), 1u);
  auto by_project = service->GetConversationsByProject("p");
  ASSERT_TRUE(by_project);
  EXPECT_EQ(by_project->size(), 1u);
  // Listings skip these files, but asking for one by name has to report why it cannot be read.
  for (const char* id : {"fifo", "random", "zero", "fifo-link", "sock"}) {
    auto one = service->GetConversation("p", id);
    ASSERT_FALSE(one) << id;
    EXPECT_NE(one.error().message().find("not a regular file"), std::string::npos)
        << one.error().message();
  }
  ::close(sock);
}

// The bound is inclusive: at two lines, exact just fits and large is over by the single byte "x".
// The summaries show large marked and without messages, the project's conversations leave it out,
// and asking for it alone fails.
TEST(ConversationBoundsTest, FilesOverTheBoundAreListedAsTooLarge) {
  ConversationTree tree;
  tree.Write("p/small.jsonl", kLine);
  tree.Write("p/exact.jsonl", kLine + kLine);
  tree.Write("p/large.jsonl", kLine + kLine + "x");
  // Nothing in this file is read, so its modification time stands in for start and end; a fixed
  // one makes them predictable.
  tree.SetModTime("p/large.jsonl", 1700000000);
  auto service = NewConversationServiceAt(tree.root(), int64_t(2 * kLine.size()));
  for (int pass = 0; pass < 2; ++pass) {  // the second answer comes from the cache
    auto summaries = service->GetConversationSummaries();
    ASSERT_TRUE(summaries);
    EXPECT_EQ(Listed(*summaries),
              (std::vector<std::string>{"p/exact 2", "p/small 1", "p/large too large 0"}))
        << pass;
    const ConversationSummary& large = summaries->back();
    EXPECT_EQ(large.StartTime.seconds, 1700000000);
    EXPECT_EQ(large.EndTime.seconds, 1700000000);
    EXPECT_EQ(large.FirstMessage, "");
  }
  auto one = service->GetConversation("p", "large");
  ASSERT_FALSE(one);
  EXPECT_NE(one.error().message().find("file too large"), std::string::npos);
  auto by_project = service->GetConversationsByProject("p");
  ASSERT_TRUE(by_project);
  EXPECT_EQ(by_project->size(), 2u);
}

// The reader asks before its first bytes and then about every megabyte, so files of at least 3 MiB
// let a listing be stopped partway through one.
TEST(ConversationBoundsTest, AListingStopsWhenAskedTo) {
  ConversationTree tree;
  std::string big;
  while (big.size() < (3u << 20)) big += kLine;
  for (int i = 0; i < 20; ++i) tree.Write("p/s" + std::to_string(i) + ".jsonl", big);
  auto service = NewConversationService();

  std::atomic<int> asked{0};
  // fetch_add returns the count before adding, so the first three questions answer no and later
  // ones yes.
  auto stop_soon = [&] { return asked.fetch_add(1) >= 3; };
  auto summaries = service->GetConversationSummaries(stop_soon);
  ASSERT_FALSE(summaries);
  EXPECT_EQ(summaries.error().message(), "reading cancelled");
  auto by_project = service->GetConversationsByProject("p", [] { return true; });
  ASSERT_FALSE(by_project);
  EXPECT_EQ(by_project.error().message(), "reading cancelled");

  // A stopped listing leaves nothing behind in the cache: the next one is whole.
  auto whole = service->GetConversationSummaries([] { return false; });
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 20u);
  // big is made of whole copies of kLine, so the division is exact; a lower count would mean that
  // a cut-off reading was kept.
  for (const auto& s : *whole) EXPECT_EQ(s.MessageCount, int64_t(big.size() / kLine.size()));
}

}  // namespace
}  // namespace tapwise::conversations
