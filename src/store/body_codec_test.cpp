// The stored form of request bodies: what a body builds on, and the bytes put back.
#include "store/body_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tapwise::store {
namespace {

// Owns a copy of the bytes, so a case can pass temporaries; pieces above 1 stands for a body that
// already ends a longer chain.
EarlierBody Earlier(const std::string& id, const std::string& bytes, int pieces = 1) {
  return {id, std::make_shared<const std::string>(bytes), pieces};
}

// The client's layout: the conversation first, then the system prompt and tools.
std::string Request(const std::string& messages, const std::string& system = "be brief") {
  return R"({"messages":[)" + messages + R"(],"system":")" + system + R"(","tools":[]})";
}

TEST(ChooseStoredFormTest, KeepsWhatLiesBetweenTheBytesSharedWithTheBestEarlierBody) {
  // turn1 and turn2 agree up to the end of m1, then differ in "]" against ",". From the closing
  // bracket on they agree again, so only "," and m2 are left between the shared ends.
  const std::string m1 = R"({"role":"user","content":"hello"})";
  const std::string m2 = R"({"role":"user","content":"more"})";
  const std::string turn1 = Request(m1);
  const std::string turn2 = Request(m1 + "," + m2);
  struct Case {
    const char* name;
    std::string body;
    std::vector<EarlierBody> earlier;
    // When this is empty, the tail below is not compared: the check expects the whole body
    // instead.
    std::string base;  // empty: stored whole
    std::string tail;
  };
  const Case cases[] = {
      {"nothing earlier", turn2, {}, "", turn2},
      {"a turn added before the system prompt", turn2, {Earlier("a", turn1)}, "a", "," + m2},
      {"the one sharing most of several",
       turn2,
       {Earlier("other", Request(m1, "be long")), Earlier("a", turn1)},
       "a",
       "," + m2},
      {"less than half shared", turn1 + std::string(200, 'x'), {Earlier("a", turn1)}, "", ""},
      {"exactly half shared", "abcdWXYZ", {Earlier("a", "abcd1234")}, "a", "WXYZ"},
      {"prefix and suffix together", "ab1234cd", {Earlier("a", "abXYcd")}, "a", "1234"},
      {"equal bodies", turn1, {Earlier("a", turn1)}, "a", ""},
      {"a full chain starts again rather than branch off",
       turn2,
       {Earlier("full", turn1, kMaxBodyPieces), Earlier("older", Request(m1, "be brie"))},
       "",
       ""},
      // "é" and "è" differ in their second byte: the cut falls before the character.
      {"a character is never split",
       "abcd\xC3\xA9xy",
       {Earlier("a", "abcd\xC3\xA8xy")},
       "a",
       "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored tail is a view into c.body, which the cases array keeps alive through the checks.
    StoredBody stored = ChooseStoredForm(c.body, c.earlier);
    EXPECT_EQ(stored.base, c.base);
    EXPECT_EQ(stored.tail, c.base.empty() ? c.body : c.tail);
    // The shared ends and the tail must add up to the body's length, so they neither overlap nor
    // leave a gap.
    EXPECT_EQ(static_cast<size_t>(stored.prefix + stored.suffix) + stored.tail.size(),
              c.base.empty() ? c.body.size() : c.body.size());
    // Each case that expects a base builds on an earlier body of one piece, which makes two; a
    // body stored whole starts again at one.
    EXPECT_EQ(stored.pieces, c.base.empty() ? 1 : 2);
  }
}

// Stores each body after the best of the ones before, and reads every one back through the
// chain of stored rows as a store does.
TEST(RebuildBodyTest, PutsEveryBodyOfAChainBackByteForByte) {
  std::vector<std::string> bodies;
  std::string messages = R"({"role":"user","content":"one"})";
  for (int turn = 0; turn < 12; ++turn) {
    // Turns 4 and 9 carry another system prompt, so their shared suffix is cut short and the chain
    // has to cope with a change near the end of a body. The "é" in each reply puts characters of
    // two bytes into the shared parts.
    bodies.push_back(Request(messages, turn % 5 == 4 ? "changed" : "be brief"));
    messages += R"(,{"role":"assistant","content":"é )" + std::to_string(turn) + R"("})";
  }
  // Its bytes are all found in later turns with the same system prompt too: their extra messages
  // fall between the shared prefix and suffix. Whichever base the chain lengths decide on, the
  // tail is empty.
  bodies.push_back(bodies[3]);  // a body equal to an older one
  struct Row {
    std::string id;
    StoredPiece piece;
  };
  std::vector<Row> rows;
  std::vector<EarlierBody> earlier;
  for (size_t i = 0; i < bodies.size(); ++i) {
    StoredBody stored = ChooseStoredForm(bodies[i], earlier);
    // The tail is copied into a string, as a row owns its bytes. The base starts as nullopt and is
    // set only for a body that builds on another, because RebuildBody tells a whole row by the
    // missing base, not by an empty id.
    Row row{"r" + std::to_string(i),
            {std::string(stored.tail), std::nullopt, stored.prefix, stored.suffix}};
    if (!stored.base.empty()) row.piece.base = stored.base;
    rows.push_back(row);
    // Passing on stored.pieces lets the next choice see the real chain length, which decides
    // between candidates that share as much.
    earlier.push_back(Earlier(row.id, bodies[i], stored.pieces));
  }
  ChainReader chain_of = [&](std::string_view base) {
    std::vector<StoredPiece> chain;
    // Follows the bases until a whole row, whose missing base becomes the empty id that ends the
    // loop. Each base names a row stored before it, so the search finds one and the walk cannot
    // circle.
    for (std::string id(base); !id.empty();) {
      auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.id == id; });
      chain.push_back(row->piece);
      id = row->piece.base.value_or("");
    }
    return base::Result<std::vector<StoredPiece>>(chain);
  };
  size_t stored_bytes = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto body = RebuildBody(rows[i].piece, chain_of);
    ASSERT_TRUE(body.has_value()) << body.error().message();
    EXPECT_EQ(*body, bodies[i]) << i;
    stored_bytes += rows[i].piece.tail.size();
  }
  EXPECT_EQ(rows.back().piece.tail, "");
  // The last body is the copy of turn 3, shorter than most turns, so this asks for more than a
  // third of the real total would.
  EXPECT_LT(stored_bytes * 3, bodies.back().size() * bodies.size());
}

TEST(RebuildBodyTest, FailsForAChainThatDoesNotHoldTheBytes) {
  struct Case {
    const char* name;
    std::vector<StoredPiece> chain;
    int64_t prefix, suffix;
  };
  // The first two fail in the search for a whole body, the last two in the length check: 2 + 2 is
  // more than the 3 bytes of "abc", and -1 is refused before any cast.
  const Case cases[] = {
      {"the row built on is gone", {}, 2, 0},
      {"the chain never reaches a whole body", {{"xy", std::string("b"), 1, 0}}, 1, 0},
      {"more shared than its body holds", {{"abc", std::nullopt, 0, 0}}, 2, 2},
      {"a negative length", {{"abc", std::nullopt, 0, 0}}, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row has a base in every case, since without one its tail would be returned and the chain
    // not looked at.
    auto body = RebuildBody(StoredPiece{"tail", std::string("a"), c.prefix, c.suffix}, c.chain);
    ASSERT_FALSE(body.has_value());
    EXPECT_TRUE(body.error().message().starts_with("failed to rebuild body: "))
        << body.error().message();
  }
}

}  // namespace
}  // namespace tapwise::store
