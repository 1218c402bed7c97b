/*
 * Builds small log trees on disk, reads them back through NewConversationService() and checks
 * which files are found, how their lines become ordered messages and how conversations are written
 * as JSON. The reader takes its root from HOME, so a ConversationTree has to exist before a
 * service is created. A recurring theme is the split between the two kinds of request: a walk over
 * the whole root passes over what it cannot read, while a request for a named project or session
 * reports an error. Small helpers reduce results to ids, so that one matcher checks both
 * membership and order.
 */
#include "conversations/conversation_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "conversations/conversation_file.h"
#include "conversations/conversation_json.h"
#include "support/conversation_test_tree.h"

namespace tapwise::conversations {
namespace {

using testing::ConversationTree;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds one log record that ends in a line feed, so calls can be joined into a file. An empty
// timestamp leaves the member out altogether. The arguments are pasted in unescaped and must not
// contain quotes or backslashes.
std::string Line(const std::string& type, const std::string& timestamp,
                 const std::string& uuid = "u") {
  std::string line = "{\"type\":\"" + type + "\",\"uuid\":\"" + uuid + "\"";
  if (!timestamp.empty()) line += ",\"timestamp\":\"" + timestamp + "\"";
  return line + "}\n";
}

// Keeps the order of the list, which lets ElementsAre check the newest-first rule along with the
// ids.
std::vector<std::string> SessionIDs(const std::vector<Conversation>& list) {
  std::vector<std::string> ids;
  for (const Conversation& c : list) ids.push_back(c.SessionID);
  return ids;
}

// A record without a uuid shows up as an empty string, so it still takes its place in the expected
// order.
std::vector<std::string> UUIDs(const Conversation& c) {
  std::vector<std::string> ids;
  for (const ConversationMessage& m : c.Messages) ids.push_back(m.UUID);
  return ids;
}

bool RunningAsRoot() { return ::geteuid() == 0; }

TEST(ConversationServiceTest, RootComesFromHomeOrTheWorkingDirectory) {
  ConversationTree tree;
  tree.Write("p/s.jsonl", Line("user", ""));
  EXPECT_EQ(NewConversationService()->GetConversationsByProject("p")->size(), 1u);

  // Without HOME the root is .claude/projects below the working directory.
  const auto cwd = std::filesystem::current_path();
  // The relative root resolves against the working directory, so the process has to stand in the
  // tree's home for the loop below.
  std::filesystem::current_path(tree.home());
  // Unset and set-but-empty are separate environments, and both must select the relative root.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    if (home) {
      ::setenv("HOME", home, 1);
    } else {
      ::unsetenv("HOME");
    }
    // Created inside the loop, after HOME has changed, so that each service works out its root
    // from the current environment.
    auto service = NewConversationService();
    auto list = service->GetConversationsByProject("p");
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_THAT(SessionIDs(*list), ElementsAre("s"));
  }
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  std::filesystem::current_path(cwd);
}

// A missing root counts as "no conversations" for the two full listings, but as an error for a
// request that names a project or a session.
TEST(ConversationServiceTest, MissingRoot) {
  ConversationTree tree;
  std::filesystem::remove_all(tree.root());
  auto service = NewConversationService();
  auto all = service->GetConversations();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  auto summaries = service->GetConversationSummaries();
  ASSERT_TRUE(summaries);
  EXPECT_TRUE(summaries->empty());

  auto by_project = service->GetConversationsByProject("p");
  ASSERT_FALSE(by_project);
  EXPECT_THAT(by_project.error().message(),
              StartsWith("failed to read project directory: open " + tree.root() + "/p: "));
  auto one = service->GetConversation("p", "s");
  ASSERT_FALSE(one);
  EXPECT_THAT(one.error().message(),
              StartsWith("failed to parse conversation: failed to stat file: stat " + tree.root() +
                         "/p/s.jsonl: "));
}

// A project is the directory path below the root. A log directly in the root has no such path and
// is left out, as are names whose extension differs in case, such as UPPER.JSONL.
TEST(ConversationServiceTest, WalkFindsLogsAtEveryDepthButNotInTheRoot) {
  ConversationTree tree;
  tree.Write("top.jsonl", Line("user", ""));
  tree.Write("a/one.jsonl", Line("user", ""));
  tree.Write("a/notes.txt", Line("user", ""));
  tree.Write("a/UPPER.JSONL", Line("user", ""));
  tree.Write("a/sub/two.jsonl", Line("user", ""));
  tree.Write("b/empty.jsonl", "");
  tree.Write("b/dir.jsonl/inner.jsonl", Line("user", ""));  // a directory named *.jsonl
  const std::string outside_file = tree.WriteOutside("elsewhere/file.jsonl", Line("user", ""));
  tree.WriteOutside("elsewhere/deep/hidden.jsonl", Line("user", ""));
  tree.Link(outside_file, "a/linked.jsonl");                      // a link to a file is read
  tree.Link(tree.home() + "/elsewhere", "c");                     // a link to a directory is not
  tree.Link(tree.home() + "/nowhere.jsonl", "a/dangling.jsonl");  // cannot be read: skipped
  // Explicit times make the order independent of how fast the files were written: 3000 is newer
  // than 1000, so "linked" comes before "one".
  tree.SetModTime("a/one.jsonl", 1000);
  tree.SetModTime("a/linked.jsonl", 3000);  // follows the link: sets the target's time

  auto all = NewConversationService()->GetConversations();
  ASSERT_TRUE(all);
  std::vector<std::string> projects;
  // The map iterates in key order, so the expected projects are sorted: "a" before "a/sub", "b"
  // before "b/dir.jsonl". The linked directory "c" yields no entry.
  for (const auto& [project, list] : *all) projects.push_back(project);
  EXPECT_THAT(projects, ElementsAre("a", "a/sub", "b", "b/dir.jsonl"));
  EXPECT_THAT(SessionIDs(all->at("a")), ElementsAre("linked", "one"));  // newest file first
  EXPECT_THAT(SessionIDs(all->at("a/sub")), ElementsAre("two"));
  ASSERT_THAT(SessionIDs(all->at("b")), ElementsAre("empty"));
  const Conversation& empty = all->at("b")[0];
  EXPECT_EQ(empty.MessageCount, 0);
  EXPECT_TRUE(empty.Messages.empty());
  // Without any message the times stay zero. The fallback to the file's modification time applies
  // when there are messages but none has a usable timestamp.
  EXPECT_TRUE(empty.StartTime.IsZero());
  EXPECT_TRUE(empty.EndTime.IsZero());
  EXPECT_EQ(all->at("a/sub")[0].ProjectPath, "a/sub");
  EXPECT_EQ(all->at("a/sub")[0].ProjectName, "a/sub");
}

TEST(ConversationServiceTest, UnreadableEntriesAreSkipped) {
  if (RunningAsRoot()) GTEST_SKIP() << "permissions do not apply to root";
  ConversationTree tree;
  tree.Write("a/ok.jsonl", Line("user", ""));
  tree.Write("a/secret.jsonl", Line("user", ""));
  tree.Write("closed/inside.jsonl", Line("user", ""));
  ::chmod((tree.root() + "/a/secret.jsonl").c_str(), 0);
  ::chmod((tree.root() + "/closed").c_str(), 0);
  auto all = NewConversationService()->GetConversations();
  ASSERT_TRUE(all);
  // The closed directory adds no key at all, not a key with an empty list.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_THAT(SessionIDs(all->at("a")), ElementsAre("ok"));
  // Asked for by name, the same file is an error. Its metadata can still be read, so the failure
  // comes from opening it and not from the stat before.
  auto secret = NewConversationService()->GetConversation("a", "secret");
  ASSERT_FALSE(secret);
  EXPECT_THAT(secret.error().message(), HasSubstr("failed to open file: open "));
}

// Of the entries in "a", two remain: empty.jsonl has no lines, the one line of bad.jsonl does not
// decode, folder.jsonl is a directory, and deeper.jsonl lies a level further down.
TEST(ConversationServiceTest, ByProjectReadsOneDirectoryAndKeepsConversationsWithMessages) {
  ConversationTree tree;
  tree.Write("a/old.jsonl", Line("user", ""));
  tree.Write("a/new.jsonl", Line("user", ""));
  tree.Write("a/empty.jsonl", "");
  tree.Write("a/bad.jsonl", "{not json\n");
  tree.Write("a/sub/deeper.jsonl", Line("user", ""));
  tree.MakeDirectory("a/folder.jsonl");
  tree.SetModTime("a/old.jsonl", 1000);
  tree.SetModTime("a/new.jsonl", 2000);
  auto service = NewConversationService();

  auto list = service->GetConversationsByProject("a");
  ASSERT_TRUE(list);
  EXPECT_THAT(SessionIDs(*list), ElementsAre("new", "old"));
  EXPECT_EQ((*list)[0].ProjectPath, "a");

  // The path reduces to "a/sub" for the lookup, but the result carries the caller's spelling.
  auto nothing = service->GetConversationsByProject("a/sub/..//sub");
  ASSERT_TRUE(nothing);
  ASSERT_THAT(SessionIDs(*nothing), ElementsAre("deeper"));
  EXPECT_EQ((*nothing)[0].ProjectName, "a/sub/..//sub");  // the text as passed in

  auto not_dir = service->GetConversationsByProject("a/old.jsonl");
  ASSERT_FALSE(not_dir);
  EXPECT_THAT(not_dir.error().message(), StartsWith("failed to read project directory: "));

  // The project listing dropped this file for having no messages, yet a request by id returns it.
  auto empty = service->GetConversation("a", "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->MessageCount, 0);
  // A directory passes the stat and is refused at the open, hence the different message from that
  // of a missing file.
  auto folder = service->GetConversation("a", "folder");
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().message(), HasSubstr("failed to open file: open "));
  EXPECT_THAT(folder.error().message(), HasSubstr("not a regular file"));
}

TEST(ConversationServiceTest, LinesAreSplitDecodedAndSorted) {
  ConversationTree tree;
  tree.Write("p/s.jsonl",
             "\n"
             "   \n"
             "{bad json\n" +
                 Line("user", "2024-01-01T00:00:03Z", "third") + "{\"type\":5}\n" +
                 Line("assistant", "2024-01-01T02:00:01+02:00", "first") + "null\r\n" +
                 "{\"uuid\":\"crlf\",\"timestamp\":\"2024-01-01T00:00:02Z\"}\r\n" +
                 Line("user", "not a time", "untimed") + "{\"type\":\"user\",\"uuid\":\"cut");
  auto c = NewConversationService()->GetConversation("p", "s");
  ASSERT_TRUE(c) << c.error().message();
  // The five are "third", "first", the null line, "crlf" and "untimed". Blank lines, the malformed
  // line, the record with a numeric type and the cut-off last line are dropped without failing the
  // file.
  EXPECT_EQ(c->MessageCount, 5);
  ASSERT_EQ(c->Messages.size(), 5u);
  // By instant; a record without a usable time keeps its place after the record before it.
  EXPECT_THAT(UUIDs(*c), ElementsAre("first", "", "crlf", "untimed", "third"));
  // 02:00:01+02:00 is the instant 00:00:01Z, which makes "first" the oldest although its clock
  // text reads latest. The start time keeps the offset it was logged with.
  EXPECT_EQ(base::FormatRFC3339Nano(c->StartTime), "2024-01-01T02:00:01+02:00");
  EXPECT_EQ(base::FormatRFC3339Nano(c->EndTime), "2024-01-01T00:00:03Z");
  EXPECT_EQ(c->SessionID, "s");
}

// A timestamp that does not parse counts as absent, so neither record supplies a time.
TEST(ConversationServiceTest, WithoutTimestampsTheFileTimeIsUsed) {
  ConversationTree tree;
  tree.Write("p/s.jsonl", Line("user", "") + Line("assistant", "garbage"));
  tree.SetModTime("p/s.jsonl", 1700000000, 123456789);
  auto c = NewConversationService()->GetConversation("p", "s");
  ASSERT_TRUE(c);
  const base::Time expected = base::FromTimespec({1700000000, 123456789});
  EXPECT_EQ(c->StartTime, expected);
  EXPECT_EQ(c->EndTime, expected);
  // The text is compared too, because it also covers the offset and the nanoseconds as they would
  // be written.
  EXPECT_EQ(base::FormatRFC3339Nano(c->EndTime), base::FormatRFC3339Nano(expected));
  EXPECT_EQ(c->FileModTime, expected);
}

// A line of `length` bytes (before any line feed) that decodes.
std::string LineOfLength(size_t length, const std::string& ending) {
  const std::string head = "{\"type\":\"user\",\"p\":\"";
  // The 2 stands for the closing quote and brace, and a carriage return counts towards the length.
  // With the 20-byte head, length 100 and "\r\n" give a body of 77: 20 + 77 + 2 + 1 = 100. A
  // length too small for these parts would wrap around, as the arithmetic is unsigned.
  std::string body(length - head.size() - 2 - (ending == "\r\n" ? 1 : 0), 'x');
  return head + body + "\"}" + ending;
}

TEST(ConversationServiceTest, LineLimitIsTenMebibytesWithTheLineFeed) {
  struct Case {
    size_t length;  // bytes of the line before its line feed, a carriage return included
    std::string ending;
    bool read;
  };
  // Room for the line feed is reserved even when the last line has none: limit - 1 bytes pass and
  // limit bytes fail with each ending. For "\r\n" the carriage return is part of the counted
  // length.
  const Case cases[] = {
      {kMaxLogLineBytes - 1, "\n", true},   {kMaxLogLineBytes, "\n", false},
      {kMaxLogLineBytes - 1, "", true},     {kMaxLogLineBytes, "", false},
      {kMaxLogLineBytes - 1, "\r\n", true}, {kMaxLogLineBytes, "\r\n", false},
  };
  for (const Case& c : cases) {
    ConversationTree tree;
    // The short line in front shows what happens to the rest of the file: it makes the count 2
    // when the long line is read, and it is lost with the file when the long line is not.
    tree.Write("p/s.jsonl", Line("user", "", "before") + LineOfLength(c.length, c.ending));
    auto service = NewConversationService();
    auto conversation = service->GetConversation("p", "s");
    // The full listing and the summaries must accept and reject the same files as the request by
    // id.
    auto listing = service->GetConversations();
    auto summaries = service->GetConversationSummaries();
    ASSERT_TRUE(listing);
    ASSERT_TRUE(summaries);
    if (c.read) {
      ASSERT_TRUE(conversation) << c.length << conversation.error().message();
      EXPECT_EQ(conversation->MessageCount, 2) << c.length;
      EXPECT_EQ(listing->size(), 1u);
      EXPECT_EQ(summaries->size(), 1u);
    } else {
      ASSERT_FALSE(conversation) << c.length;
      EXPECT_EQ(conversation.error().message(),
                "failed to parse conversation: scanner error: bufio.Scanner: token too long");
      EXPECT_TRUE(listing->empty()) << c.length;
      EXPECT_TRUE(summaries->empty()) << c.length;
    }
  }
}

TEST(ConversationServiceTest, PathsOutsideTheRootAreMissing) {
  ConversationTree tree;
  // A real file at the target of the escapes proves that they are refused, and do not fail merely
  // because nothing is there.
  tree.WriteOutside(".claude/outside/x.jsonl", Line("user", ""));
  tree.Write("a/s.jsonl", Line("user", ""));
  auto service = NewConversationService();
  struct Case {
    std::string project;
    std::string session;
  };
  // "/a" with "s" would find a/s.jsonl if it were simply appended to the root. The explicit
  // lengths 16 and 2 keep the NUL bytes in the strings, where a plain literal would end at the
  // first one.
  const Case escapes[] = {
      {"../outside", "x"},
      {"a/../../outside", "x"},
      {"a", "../../outside/x"},
      {"/a", "s"},  // absolute
      {std::string("a\0/../../outside", 16), "x"},
      {"a", std::string("s\0", 2)},
  };
  for (const Case& c : escapes) {
    auto one = service->GetConversation(c.project, c.session);
    ASSERT_FALSE(one) << c.project << " " << c.session;
    EXPECT_THAT(one.error().message(),
                StartsWith("failed to parse conversation: failed to stat file: stat "));
    // The caller sees the ordinary missing-file text, so the answer does not reveal whether
    // something exists outside.
    EXPECT_THAT(one.error().message(), HasSubstr("No such file or directory"));
  }
  for (const std::string& project :
       {std::string(".."), std::string("a/../.."), std::string("/a"), std::string("a\0", 2)}) {
    auto list = service->GetConversationsByProject(project);
    ASSERT_FALSE(list) << project;
    EXPECT_THAT(list.error().message(), StartsWith("failed to read project directory: open "));
  }
  // Inside the root ".." is harmless.
  EXPECT_TRUE(service->GetConversation("a/../a", "s"));
  // There is no directory "b", so ".." must be resolved on the path text before the file system is
  // asked. A session id may itself contain a slash.
  EXPECT_TRUE(service->GetConversation("b/..", "a/s"));
}

TEST(ConversationServiceTest, LinksAreFollowedWhenAskedForDirectly) {
  ConversationTree tree;
  // The user's own link inside the root may point elsewhere.
  tree.WriteOutside("elsewhere/s.jsonl", Line("user", ""));
  tree.Link(tree.home() + "/elsewhere", "linked");
  auto service = NewConversationService();
  EXPECT_TRUE(service->GetConversation("linked", "s"));
  EXPECT_THAT(SessionIDs(*service->GetConversationsByProject("linked")), ElementsAre("s"));
  // The walk does not descend into linked directories, so what both direct requests reach is
  // absent here.
  EXPECT_TRUE(service->GetConversations()->empty());
}

TEST(ConversationServiceTest, RootThatIsALink) {
  ConversationTree tree;
  tree.WriteOutside("real/p/s.jsonl", Line("user", ""));
  // The directory has to go first, since a symlink cannot be created over an existing name.
  std::filesystem::remove_all(tree.root());
  std::filesystem::create_symlink(tree.home() + "/real", tree.root());
  auto service = NewConversationService();
  // The walk does not follow a link even as its starting point, while paths below the root pass
  // through it normally.
  EXPECT_TRUE(service->GetConversations()->empty());
  EXPECT_TRUE(service->GetConversationSummaries()->empty());
  EXPECT_THAT(SessionIDs(*service->GetConversationsByProject("p")), ElementsAre("s"));
  EXPECT_TRUE(service->GetConversation("p", "s"));
}

TEST(ConversationJSONTest, ConversationIsWrittenWithEveryMember) {
  ConversationTree tree;
  tree.Write("p/s.jsonl",
             "{\"type\":\"user\",\"parentUuid\":\"par\",\"isSidechain\":true,\"cwd\":\"/w\","
             "\"message\": {\"content\" : \"a<b>&c\", \"n\": [1.50, 2e3]},"
             "\"timestamp\":\"2024-01-01T00:00:00.120Z\",\"uuid\":\"one\"}\n"
             "{\"type\":\"assistant\",\"timestamp\":\"2024-01-01T00:00:01+01:30\"}\n");
  auto c = NewConversationService()->GetConversation("p", "s");
  ASSERT_TRUE(c);
  auto encoded = EncodeConversation(*c);
  ASSERT_TRUE(encoded);
  // The assistant record comes first because 00:00:01+01:30 is 22:30:01Z on the day before. Inside
  // "message" the spacing goes and <, > and & become escapes, but numbers keep their spelling
  // (1.50, 2e3). A message's timestamp stays as logged (.120Z), whereas endTime is formatted anew
  // and loses the trailing zero (.12Z).
  EXPECT_EQ(*encoded,
            "{\"sessionId\":\"s\",\"projectPath\":\"p\",\"projectName\":\"p\",\"messages\":["
            "{\"parentUuid\":null,\"isSidechain\":false,\"userType\":\"\",\"cwd\":\"\","
            "\"sessionId\":\"\",\"version\":\"\",\"type\":\"assistant\",\"message\":null,"
            "\"uuid\":\"\",\"timestamp\":\"2024-01-01T00:00:01+01:30\"},"
            "{\"parentUuid\":\"par\",\"isSidechain\":true,\"userType\":\"\",\"cwd\":\"/w\","
            "\"sessionId\":\"\",\"version\":\"\",\"type\":\"user\","
            "\"message\":{\"content\":\"a\\u003cb\\u003e\\u0026c\",\"n\":[1.50,2e3]},"
            "\"uuid\":\"one\",\"timestamp\":\"2024-01-01T00:00:00.120Z\"}],"
            "\"startTime\":\"2024-01-01T00:00:01+01:30\",\"endTime\":\"2024-01-01T00:00:00.12Z\","
            "\"messageCount\":2}");

  // A default-built conversation fixes the edge forms: messages is null and not [], and a zero
  // time is written as year 1. An empty list is null as well.
  Conversation empty;
  empty.SessionID = "e";
  empty.ProjectPath = empty.ProjectName = "p";
  EXPECT_EQ(*EncodeConversation(empty),
            "{\"sessionId\":\"e\",\"projectPath\":\"p\",\"projectName\":\"p\",\"messages\":null,"
            "\"startTime\":\"0001-01-01T00:00:00Z\",\"endTime\":\"0001-01-01T00:00:00Z\","
            "\"messageCount\":0}");
  EXPECT_EQ(*EncodeConversationList({}), "null");
  EXPECT_EQ(*EncodeConversationList({*c, *c}), "[" + *encoded + "," + *encoded + "]");
}

TEST(ConversationJSONTest, RawTextThatIsNotJSONIsReported) {
  Conversation c;
  c.SessionID = "s";
  c.Messages.resize(2);
  c.Messages[0].Message = "{\"ok\":1}";
  c.Messages[1].Message = "{broken";
  std::string pieces;
  const base::Status status = EmitConversation(c, [&](std::string_view p) { pieces += p; });
  // Emission goes on past the bad message, putting null in its place, and reports the failure
  // through the status. The encoders that return a whole string yield an error and no text.
  ASSERT_FALSE(status);
  EXPECT_THAT(pieces, HasSubstr("\"message\":{\"ok\":1}"));
  EXPECT_THAT(pieces, HasSubstr("\"message\":null"));
  EXPECT_FALSE(EncodeConversation(c));
  EXPECT_FALSE(EncodeConversationList({c}));
}

}  // namespace
}  // namespace tapwise::conversations
