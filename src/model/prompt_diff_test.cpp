/*
 * Checks DiffPrompts on a recorded client session and on small hand-written pairs. The session
 * test compares each turn's body with the one before it and expects a cache break only at the
 * fourth turn. The table then isolates one kind of change per row, including rows that differ in
 * spelling or marks alone. Both tests get the expected first difference from a plain byte loop, so
 * it doesn't depend on the code under test.
 */
#include "model/prompt_diff.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "json/parse.h"

namespace tapwise::model {
namespace {

// The main agent's requests of five turns of one real client session, recorded through the
// proxy (scripts/record_cache_session.mjs); the fourth turn added a system prompt.
std::vector<std::string> SessionBodies() {
  // The path is built from the TAPWISE_SOURCE_DIR macro, so the test does not depend on the
  // directory it is run from.
  std::ifstream in(std::string(TAPWISE_SOURCE_DIR) + "/tests/fixtures/cache_session.json");
  std::stringstream text;
  text << in.rdbuf();
  auto fixture = json::Parse(text.str());
  // An ASSERT macro can't be used in a function that returns a value. On a parse failure the empty
  // list goes back instead, and the caller's check for five turns stops the test.
  EXPECT_TRUE(fixture.has_value());
  std::vector<std::string> bodies;
  if (!fixture) return bodies;
  for (const auto& turn : fixture->Find("turns")->as_array()) {
    // Each body is kept in the fixture as a JSON string, so decoding it gives back the exact text
    // that the byte offsets refer to.
    bodies.push_back(*turn.FindString("body"));
  }
  return bodies;
}

// When one text is a prefix of the other, the result is the shorter length: "ab" and "abc" give 2.
// Equal texts give their full length, so callers handle that case apart.
int64_t FirstDifferentByte(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return static_cast<int64_t>(i);
}

TEST(PromptDiffTest, TheRealClientsSessionBreaksTheCacheOnlyWhereItsSystemPromptChanged) {
  const std::vector<std::string> turns = SessionBodies();
  ASSERT_EQ(turns.size(), 5u);
  // Starts at 1 because each turn is compared with its predecessor; five turns make four
  // comparisons.
  for (size_t k = 1; k < turns.size(); ++k) {
    auto diff = DiffPrompts(turns[k - 1], turns[k]);
    ASSERT_TRUE(diff.has_value()) << diff.error().message();
    SCOPED_TRACE("turn " + std::to_string(k + 1));
    EXPECT_EQ(diff->appended_messages, 2);  // the answer and the next prompt
    ASSERT_TRUE(diff->first_difference.has_value());
    EXPECT_EQ(*diff->first_difference, FirstDifferentByte(turns[k - 1], turns[k]));
    // k counts from 0, so 3 is the fourth turn, compared with the third.
    if (k == 3) {
      // The extra system prompt: the client rewrote its second system block and extended the
      // third; the cache breaks at the second.
      ASSERT_TRUE(diff->broken_at.has_value());
      EXPECT_EQ(diff->broken_at->part, "system");
      EXPECT_EQ(diff->broken_at->index, 1);
      EXPECT_EQ(diff->broken_at->kind, "changed");
      // The offset must point into the newer body at the opening brace of the block. The nine
      // characters compared are the start of a block up to the quote that opens its type.
      EXPECT_EQ(turns[k].compare(diff->broken_at->offset, 9, "{\"type\":\""), 0);
      // Fatal on failure, because the next lines index the second change.
      ASSERT_GE(diff->changed.size(), 2u);
      EXPECT_EQ(diff->changed[1].part, "system");
      EXPECT_EQ(diff->changed[1].index, 2);
    } else {
      // Only cache_control marks moved along the conversation, if anything.
      EXPECT_FALSE(diff->broken_at.has_value())
          << diff->broken_at->part << " " << diff->broken_at->index;
      // An empty list passes too: a turn need not have moved a mark.
      for (const BlockChange& c : diff->changed) EXPECT_EQ(c.kind, "cache_control") << c.part;
    }
  }
}

TEST(PromptDiffTest, SmallCases) {
  const struct {
    std::string name, older, newer;
    // Counts only messages past the older prompt's last, so a dropped message leaves it 0 and
    // appears as "removed" in the changes.
    int64_t appended;
    // For example, "tools 1 added" is the second tool, present only in the newer body.
    std::vector<std::string> changes;  // "part index kind"
  } cases[] = {
      {"identical",
       R"({"messages":[{"role":"user","content":"a"}]})",
       R"({"messages":[{"role":"user","content":"a"}]})",
       0,
       {}},
      {"appended only",
       R"({"messages":[{"role":"user","content":"a"}]})",
       R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}]})",
       1,
       {}},
      {"a system text",
       R"({"system":"be brief","messages":[]})",
       R"({"system":"be long","messages":[]})",
       0,
       {"system 0 changed"}},
      {"a tool added",
       R"({"tools":[{"name":"a"}],"messages":[]})",
       R"({"tools":[{"name":"a"},{"name":"b"}],"messages":[]})",
       0,
       {"tools 1 added"}},
      {"a message dropped",
       R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":"b"}]})",
       R"({"messages":[{"role":"user","content":"a"}]})",
       0,
       {"messages 1 removed"}},
      {"a moved mark",
       R"({"system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}]})",
       R"({"system":[{"type":"text","text":"s"}]})",
       0,
       {"system 0 cache_control"}},
      {"a text as a string",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"}]}]})",
       R"({"messages":[{"role":"user","content":"a"}]})",
       0,
       {"messages 0 cache_control"}},
      {"a system string as its block",
       R"({"system":"s"})",
       R"({"system":[{"type":"text","text":"s"}]})",
       0,
       {"system 0 cache_control"}},
  };
  for (const auto& c : cases) {
    auto diff = DiffPrompts(c.older, c.newer);
    ASSERT_TRUE(diff.has_value()) << c.name;
    if (c.older == c.newer) {
      EXPECT_FALSE(diff->first_difference.has_value()) << c.name;
    } else {
      // Comparing the optional with a plain number also fails when it is empty, so no separate
      // check is needed.
      EXPECT_EQ(diff->first_difference, FirstDifferentByte(c.older, c.newer)) << c.name;
    }
    EXPECT_EQ(diff->appended_messages, c.appended) << c.name;
    std::vector<std::string> changes;
    for (const auto& ch : diff->changed) {
      changes.push_back(ch.part + " " + std::to_string(ch.index) + " " + ch.kind);
    }
    EXPECT_EQ(changes, c.changes) << c.name;
    const bool breaks = !changes.empty() && c.changes[0].find("cache_control") == std::string::npos;
    // A row whose change is only cache_control must leave broken_at empty, although the change
    // itself is listed.
    EXPECT_EQ(diff->broken_at.has_value(), breaks) << c.name;
  }
  // The newer body is a valid object in both calls, so the refusal comes from the older one: first
  // an array, then an object cut short.
  EXPECT_FALSE(DiffPrompts("[]", "{}").has_value());
  EXPECT_FALSE(DiffPrompts("{", "{}").has_value());
}

}  // namespace
}  // namespace tapwise::model
