// The client's notes in its logs (titles, cost) and subagent logs nested under their session.
#include "conversations/conversation_notes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "support/conversation_test_tree.h"

namespace tapwise::conversations {
namespace {

using testing::ConversationTree;
using ::testing::ElementsAre;

// Runs one record per case through ReadSessionNote. With "cost":1 and "totalCostUsd":2.5 the
// result is 2.5, because a USD key returns at once while a plain cost key is only remembered. The
// "user" line has a title but fails the type filter, and the broken line fails to parse; both
// leave the notes empty.
TEST(SessionNotesTest, TitleAndCostFromTheirRecords) {
  struct Case {
    const char* name;
    const char* type;
    const char* line;
    std::string title;
    std::optional<double> cost;
  } cases[] = {
      {"title", "ai-title", R"({"type":"ai-title","title":"Fix the login bug"})",
       "Fix the login bug", std::nullopt},
      {"title under aiTitle", "ai-title", R"({"type":"ai-title","aiTitle":"Other key"})",
       "Other key", std::nullopt},
      {"empty title ignored", "ai-title", R"({"type":"ai-title","title":""})", "", std::nullopt},
      {"cost in USD", "cost-state", R"({"type":"cost-state","costUSD":0.4213,"durationMs":9})", "",
       0.4213},
      {"USD key preferred", "cost-state", R"({"type":"cost-state","cost":1,"totalCostUsd":2.5})",
       "", 2.5},
      {"nested cost", "cost-state", R"({"type":"cost-state","state":{"totalCostUSD":0.75}})", "",
       0.75},
      {"no cost number", "cost-state", R"({"type":"cost-state","cost":"free"})", "", std::nullopt},
      {"other types are no notes", "user", R"({"type":"user","title":"no"})", "", std::nullopt},
      {"broken line", "ai-title", R"({"type":"ai-title","title":)", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // Fresh notes for each case, since a line without a usable value keeps the old ones and would
    // otherwise show the previous case's result.
    SessionNotes notes;
    ReadSessionNote(c.type, c.line, &notes);
    EXPECT_EQ(notes.Title, c.title) << c.name;
    EXPECT_EQ(notes.ClientCostUSD, c.cost) << c.name;
  }
}

// Checks the split of a directory into parent project and session. The parent project may itself
// hold slashes, as the session is just the last name before "/subagents". A path that goes on
// below "/subagents" is refused because the suffix has to come last.
TEST(SessionNotesTest, SubagentDirectories) {
  struct Case {
    const char* project;
    bool nested;
    const char* parent_project;
    const char* parent_session;
  } cases[] = {
      {"-home-me-app/5f2e/subagents", true, "-home-me-app", "5f2e"},
      {"a/b/c/subagents", true, "a/b", "c"},
      {"-home-me-app/subagents", false, "", ""},
      {"subagents", false, "", ""},
      {"-home-me-app/5f2e/subagents/more", false, "", ""},
      {"-home-me-app", false, "", ""},
  };
  for (const Case& c : cases) {
    // Both start empty, so the refused cases also check that nothing was written to them.
    std::string project, session;
    EXPECT_EQ(ParentOfSubagentLog(c.project, &project, &session), c.nested) << c.project;
    EXPECT_EQ(project, c.parent_project) << c.project;
    EXPECT_EQ(session, c.parent_session) << c.project;
  }
}

// Builds one log line. `extra` is spliced in raw before the closing brace, so it must begin with a
// comma or the line is not valid JSON.
std::string Line(const std::string& type, const std::string& time, const std::string& extra) {
  return R"({"type":")" + type + R"(","timestamp":")" + time + "\"" + extra + "}\n";
}

// Covers the path from files on disk to a listing: the walk, the notes, the nesting under a
// session, and the log whose session is absent.
TEST(SessionNotesTest, ListingNestsSubagentLogsAndCarriesNotes) {
  ConversationTree tree;
  // Two title records show that the later one replaces the earlier. The "mode" record in front has
  // no message, and the first message is still taken from the user record after it.
  tree.Write("app/s1.jsonl",
             R"({"type":"mode","mode":"default"})"
             "\n" +
                 Line("user", "2025-01-01T10:00:00Z", R"(,"message":{"content":"first prompt"})") +
                 R"({"type":"ai-title","title":"Old title"})"
                 "\n" +
                 R"({"type":"ai-title","title":"Speed up the tests"})"
                 "\n" +
                 R"({"type":"cost-state","costUSD":0.25})"
                 "\n");
  tree.Write("app/s1/subagents/agent-a1.jsonl",
             Line("user", "2025-01-01T10:01:00Z", R"(,"message":{"content":"find slow tests"})"));
  tree.Write("app/s1/subagents/agent-a1.meta.json",
             R"({"agentType":"Explore","description":"Find slow tests"})");
  tree.Write("app/s1/subagents/agent-b2.jsonl",
             Line("user", "2025-01-01T10:02:00Z", R"(,"message":{"content":"plan"})"));
  // 70 KiB is over the 64 KiB bound, so the size check returns before the file is read.
  tree.Write("app/s1/subagents/agent-b2.meta.json", std::string(70 * 1024, ' ') + "{}");
  // A subagent log whose session has no log stays visible on its own.
  tree.Write("app/gone/subagents/agent-c3.jsonl",
             Line("user", "2025-01-01T09:00:00Z", R"(,"message":{"content":"orphan"})"));

  auto summaries = NewConversationService()->GetConversationSummaries();
  ASSERT_TRUE(summaries) << summaries.error().message();
  std::map<std::string, ConversationSummary> by_id;
  for (const auto& s : *summaries) by_id[s.SessionID] = s;
  // Four logs give two conversations: agent-a1 and agent-b2 move under s1, which leaves s1 and
  // agent-c3.
  ASSERT_EQ(by_id.size(), 2u);
  const ConversationSummary& s1 = by_id["s1"];
  EXPECT_EQ(s1.Notes.Title, "Speed up the tests");
  EXPECT_EQ(s1.Notes.ClientCostUSD, 0.25);
  EXPECT_EQ(s1.FirstMessage, "first prompt");
  ASSERT_EQ(s1.Subagents.size(), 2u);
  // Subagents keep the order of the walk, which sorts names byte-wise, so agent-a1 comes before
  // agent-b2.
  EXPECT_EQ(s1.Subagents[0].SessionID, "agent-a1");
  EXPECT_EQ(s1.Subagents[0].Project, "app/s1/subagents");
  EXPECT_EQ(s1.Subagents[0].AgentType, "Explore");
  EXPECT_EQ(s1.Subagents[0].Description, "Find slow tests");
  EXPECT_EQ(s1.Subagents[0].FirstMessage, "find slow tests");
  EXPECT_EQ(s1.Subagents[1].AgentType, "");  // meta.json over the size bound
  // With no log for session "gone", the entry keeps its full directory as project name.
  EXPECT_EQ(by_id["agent-c3"].ProjectName, "app/gone/subagents");

  // The nested log still opens by its directory.
  auto sub = NewConversationService()->GetConversation("app/s1/subagents", "agent-a1");
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(sub->MessageCount, 1);
}

// Checks that records without a timestamp travel with the record before them when the file is out
// of time order.
TEST(SessionNotesTest, WholeConversationKeepsUntimedRecordsInPlace) {
  ConversationTree tree;
  // In file order the sort times are 10:00:05 for "b" and "after-b", then 10:00:01 for "a" and
  // "after-a". Sorting puts the second pair first, and the stable sort keeps the order inside each
  // pair.
  tree.Write("app/s.jsonl", Line("user", "2025-01-01T10:00:05Z", R"(,"uuid":"b")") +
                                R"({"type":"attachment","uuid":"after-b"})"
                                "\n" +
                                Line("user", "2025-01-01T10:00:01Z", R"(,"uuid":"a")") +
                                R"({"type":"ai-title","uuid":"after-a","title":"T"})"
                                "\n");
  auto c = NewConversationService()->GetConversation("app", "s");
  ASSERT_TRUE(c) << c.error().message();
  std::vector<std::string> uuids;
  for (const auto& m : c->Messages) uuids.push_back(m.UUID);
  EXPECT_THAT(uuids, ElementsAre("a", "after-a", "b", "after-b"));
  // The title record supplies its note as well as staying in the message list.
  EXPECT_EQ(c->Notes.Title, "T");
}

}  // namespace
}  // namespace tapwise::conversations
