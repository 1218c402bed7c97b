// The stored form of request bodies: what a body builds on, and the bytes put back.
#include "store/body_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tapwise::store {
namespace {

EarlierBody Earlier(const std::string& id, const std::string& bytes, int pieces = 1) {
  return {id, std::make_shared<const std::string>(bytes), pieces};
}

TEST(ChooseStoredFormTest, BuildsOnTheLongestSharedPrefixOfAtLeastHalf) {
  const std::string turn1 = R"({"messages":[{"role":"user","content":"hello"}]})";
  const std::string turn2 =
      R"({"messages":[{"role":"user","content":"hello"},{"role":"user","content":"more"}]})";
  struct Case {
    const char* name;
    std::string body;
    std::vector<EarlierBody> earlier;
    std::string base;  // empty: stored whole
    size_t shared;
  };
  const Case cases[] = {
      {"nothing earlier", turn2, {}, "", 0},
      {"append-only", turn2, {Earlier("a", turn1)}, "a", turn1.size() - 2},
      {"the longest of several",
       turn2,
       {Earlier("short", turn1.substr(0, 10)), Earlier("long", turn1)},
       "long",
       turn1.size() - 2},
      {"less than half shared", turn1 + std::string(200, 'x'), {Earlier("a", turn1)}, "", 0},
      {"exactly half shared", "abcdWXYZ", {Earlier("a", "abcd1234")}, "a", 4},
      {"the chain is full", turn2, {Earlier("a", turn1, kMaxBodyPieces)}, "", 0},
      {"a full chain starts again rather than branch off",
       turn2,
       {Earlier("full", turn1, kMaxBodyPieces), Earlier("older", turn1.substr(0, 44) + "]}")},
       "",
       0},
      {"equal bodies", turn1, {Earlier("a", turn1)}, "a", turn1.size()},
      // "é" is two bytes; bodies that differ in its second byte share the byte before it only.
      {"a character is never split", "ab\xC3\xA9xyz", {Earlier("a", "ab\xC3\xA8xyz")}, "", 0},
      {"the prefix ends before the character",
       "abcd\xC3\xA9xy",
       {Earlier("a", "abcd\xC3\xA8xy")},
       "a",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredBody stored = ChooseStoredForm(c.body, c.earlier);
    EXPECT_EQ(stored.base, c.base);
    EXPECT_EQ(static_cast<size_t>(stored.shared), c.shared);
    EXPECT_EQ(stored.tail, std::string_view(c.body).substr(c.shared));
  }
}

TEST(ChooseStoredFormTest, CountsThePiecesOfTheChain) {
  EXPECT_EQ(ChooseStoredForm("abcdef", {}).pieces, 1);
  std::vector<EarlierBody> earlier{Earlier("a", "abcdXY", 5)};
  EXPECT_EQ(ChooseStoredForm("abcdef", earlier).pieces, 6);
}

// Stores each body after the one before, reads every one back through the chain of stored
// rows the way a store does.
TEST(RebuildBodyTest, PutsEveryBodyOfAChainBackByteForByte) {
  std::vector<std::string> bodies{"{\"m\":[1]}", "{\"m\":[1,2]}", "{\"m\":[1,2,3]}",
                                  "{\"m\":[1,2,3,4]}", "{\"m\":[1,2,3]}"};
  struct Row {
    std::string id;
    StoredPiece piece;
  };
  std::vector<Row> rows;
  std::vector<EarlierBody> earlier;
  for (size_t i = 0; i < bodies.size(); ++i) {
    StoredBody stored = ChooseStoredForm(bodies[i], earlier);
    Row row{"r" + std::to_string(i), {std::string(stored.tail), std::nullopt, stored.shared}};
    if (!stored.base.empty()) row.piece.base = stored.base;
    rows.push_back(row);
    earlier = {Earlier(row.id, bodies[i], stored.pieces)};
  }
  auto chain_of = [&](std::string_view base) {
    std::vector<StoredPiece> chain;
    for (std::string id(base); !id.empty();) {
      auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.id == id; });
      chain.push_back(row->piece);
      id = row->piece.base.value_or("");
    }
    return base::Result<std::vector<StoredPiece>>(chain);
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const StoredPiece& p = rows[i].piece;
    auto body = RebuildBody(p.base.value_or(""), p.shared, p.tail, chain_of);
    ASSERT_TRUE(body.has_value()) << body.error().message();
    EXPECT_EQ(*body, bodies[i]) << i;
  }
  EXPECT_TRUE(rows[3].piece.base.has_value());
  EXPECT_EQ(rows[3].piece.tail, ",4]}");
}

TEST(RebuildBodyTest, FailsForAChainThatDoesNotHoldTheBytes) {
  struct Case {
    const char* name;
    std::vector<StoredPiece> chain;
    int64_t shared;
  };
  const Case cases[] = {
      {"the row built on is gone", {}, 2},
      {"the chain never reaches a whole body", {{"xy", std::string("b"), 1}}, 2},
      {"a prefix longer than its body", {{"abc", std::nullopt, 0}}, 4},
      {"a negative prefix", {{"abc", std::nullopt, 0}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = RebuildBody("a", c.shared, "tail", c.chain);
    ASSERT_FALSE(body.has_value());
    EXPECT_TRUE(body.error().message().starts_with("failed to rebuild body: "))
        << body.error().message();
  }
}

}  // namespace
}  // namespace tapwise::store
