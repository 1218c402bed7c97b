/*
 * Checks the scanner against the document parser and pins down what it hands out. One table runs
 * each text through both Scanner and Validate, so the two must agree on what is valid. The other
 * tests cover the nesting limit, the order and early stop of the walks, and the text DecodeString
 * makes from raw tokens.
 */
#include "json/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tapwise::json {
namespace {

// Nested(2) is "[[]]", so the argument equals the number of open containers at the deepest point.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ScannerTest, ValuesFollowTheParsersGrammar) {
  const std::string cases[] = {
      "null",
      "true",
      "false",
      "0",
      "-0",
      "-12.5e+3",
      "1E9",
      "\"text\"",
      "\"\\u00e9\\n\"",
      "[]",
      "{}",
      "[1,[2,{\"a\":[]}]]",
      "{\"a\" : 1 , \"b\":[true]}",
      "[ 1 ]",
      // rejected
      "nul",
      "tru",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "+1",
      "\"open",
      "\"bad \\x escape\"",
      "\"\\u12G4\"",
      "\"tab\tinside\"",
      "[1,]",
      "[1 2]",
      "{\"a\"}",
      "{\"a\":1,}",
      "{1:2}",
      "[",
      "{",
      "",
      "]",
      "'single'",
  };
  for (const std::string& text : cases) {
    Scanner s(text);
    std::string_view token;
    // Value stops after one value, while Validate judges the whole text, so AtEnd is needed for a
    // fair comparison: for "01" Value succeeds with the token 0 and leaves the 1 behind.
    const bool scanned = s.Value(&token, 0) && s.AtEnd();
    EXPECT_EQ(scanned, Validate(text).has_value()) << text;
    if (scanned) {
      EXPECT_EQ(token, text);
    }
  }
}

TEST(ScannerTest, InvalidUTF8InsideStringsIsAccepted) {
  const std::string text = "{\"k\xFF\":\"cut \xE2\x82 and \xC0\x80\"}";
  Scanner s(text);
  std::vector<std::string> seen;
  ASSERT_TRUE(s.Members(0, [&](std::string_view key, bool, std::string_view value) {
    seen.push_back(DecodeString(key));
    seen.push_back(DecodeString(value));
    return true;
  }));
  EXPECT_TRUE(s.AtEnd());
  // Replacement goes byte by byte: the cut pair E2 82 gives two U+FFFD, and so does the overlong
  // pair C0 80.
  EXPECT_EQ(seen, (std::vector<std::string>{"k\xEF\xBF\xBD",
                                            "cut \xEF\xBF\xBD\xEF\xBF\xBD and "
                                            "\xEF\xBF\xBD\xEF\xBF\xBD"}));
}

// A value passes when its own nesting plus the containers around it is at most kMaxDepth, which is
// why kMaxDepth levels pass at the top but fail inside one container.
TEST(ScannerTest, NestingLimitCountsTheEnclosingContainers) {
  struct Case {
    int nesting;
    int around;
    bool accepted;
  } cases[] = {
      {kMaxDepth, 0, true},
      {kMaxDepth + 1, 0, false},
      {kMaxDepth - 1, 1, true},
      {kMaxDepth, 1, false},
  };
  for (const Case& c : cases) {
    const std::string text = Nested(c.nesting);
    Scanner s(text);
    std::string_view token;
    EXPECT_EQ(s.Value(&token, c.around), c.accepted) << c.nesting << " in " << c.around;
  }
  // The object is one level and the arrays supply the rest, so the total is exactly kMaxDepth.
  // Calling Members with depth 1 adds one more level, and the member's value is then refused.
  const std::string object = "{\"a\":" + Nested(kMaxDepth - 1) + "}";
  Scanner at_limit(object);
  EXPECT_TRUE(at_limit.Members(0, [](auto, bool, auto) { return true; }));
  Scanner inside(object);
  EXPECT_FALSE(inside.Members(1, [](auto, bool, auto) { return true; }));
}

TEST(ScannerTest, MembersAndElementsWalkInOrderAndStopOnRequest) {
  const std::string object = R"({"plain":1, "esc\u0061ped":[2,3] ,"last":"x"})";
  std::vector<std::string> keys;
  std::vector<bool> escaped;
  Scanner s(object);
  ASSERT_TRUE(s.Members(0, [&](std::string_view key, bool esc, std::string_view value) {
    keys.push_back(std::string(key) + "=" + std::string(value));
    escaped.push_back(esc);
    return true;
  }));
  EXPECT_EQ(keys,
            (std::vector<std::string>{R"("plain"=1)", R"("esc\u0061ped"=[2,3])", R"("last"="x")"}));
  EXPECT_EQ(escaped, (std::vector<bool>{false, true, false}));

  std::vector<std::string> elements;
  Scanner array(R"([ {"a":1}, "two", 3 ])");
  // The callback returns false on the second element, so the walk ends with a false result and the
  // 3 is not visited.
  EXPECT_FALSE(array.Elements(0, [&](std::string_view element) {
    elements.emplace_back(element);
    return elements.size() < 2;
  }));
  EXPECT_EQ(elements, (std::vector<std::string>{R"({"a":1})", R"("two")"}));

  // After the value 1 the walk accepts only a comma or a closing brace, so the missing comma makes
  // it fail.
  Scanner broken(R"({"a":1 "b":2})");
  EXPECT_FALSE(broken.Members(0, [](auto, bool, auto) { return true; }));
}

TEST(DecodeStringTest, ResolvesEscapesAndReplacesInvalidText) {
  struct Case {
    std::string token;
    std::string text;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"\"plain\"", "plain"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"\"\\u0041\\u00e9\\u20AC\"", "A\xC3\xA9\xE2\x82\xAC"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\ud83d\"", fffd},
      {"\"\\ud83dx\"", fffd + "x"},
      {"\"\\ude00\"", fffd},
      {"\"\\ud83d\\u0041\"", fffd + "A"},
      {"\"\\ud83d\\ud83d\\ude00\"", fffd + "\xF0\x9F\x98\x80"},
      {"\"\xE2\x82\"", fffd + fffd},                        // a cut character: one per byte
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},             // an encoded surrogate
      {"\"\xC0\x80\"", fffd + fffd},                        // an overlong form
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeString(c.token), c.text) << c.token;
}

}  // namespace
}  // namespace tapwise::json
