/*
 * Checks Parse on both of its routes: simdjson's DOM parser, and Document::Parse for texts the
 * first refuses or that may hold the integer -0. Results are compared as Value trees, or as
 * encoded text where the spelling of a number matters. The encoded checks therefore depend on the
 * writer as well.
 */
#include "json/parse.h"

#include <gtest/gtest.h>

#include <cmath>

#include "json/document.h"
#include "json/writer.h"

namespace tapwise::json {
namespace {

TEST(ParseTest, BuildsGenericValues) {
  auto v = Parse(R"( {"s":"x\ny","n":[1,-2.5,1e2],"b":[true,false],"z":null,"o":{}} )");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, Value(Object{{"s", "x\ny"},
                             {"n", Array{1, -2.5, 100}},
                             {"b", Array{true, false}},
                             {"z", nullptr},
                             {"o", Object{}}}));
}

// The fast route stores members with insert_or_assign, so 2 replaces 1; a plain insert would keep
// the first.
TEST(ParseTest, LaterDuplicateKeyWins) {
  auto v = Parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, Value(Object{{"a", 2}}));
}

// Texts where the fast parser is stricter than JSON or loses information.
TEST(ParseTest, AgreesWithTheGrammarWhereTheFastParserDoesNot) {
  struct Case {
    std::string in;
    std::string encoded;
  } cases[] = {
      {R"(["\ud800"])", "[\"\xEF\xBF\xBD\"]"},
      {R"(["\udc00 x"])", "[\"\xEF\xBF\xBD x\"]"},
      // Beyond the fast parser's range the literal is kept as it was written.
      {"[123456789012345678901234]", "[123456789012345678901234]"},
      {"[18446744073709551616]", "[18446744073709551616]"},
      {"[-9223372036854775809]", "[-9223372036854775809]"},
      {"[1e400, -1E400, 123123e100000]", "[1e400,-1E400,123123e100000]"},
      {"[-0]", "[-0]"},
      {R"({"a":-0})", R"({"a":-0})"},
      {"[-0.0, -0e1, 1e-400]", "[-0,-0,0]"},
      {"[\"a\xFF\"]", "[\"a\xEF\xBF\xBD\"]"},
  };
  // The output tells the routes apart: -0 before ']' goes to the exact parser and keeps its
  // literal, while -0.0 and -0e1 stay on the fast route and are printed from the double.
  for (const Case& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(Encode(*v), c.encoded) << c.in;
  }
}

TEST(ParseTest, FastAndExactPathsAgree) {
  const char* texts[] = {
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi\n"}]}]})",
      R"([0,1,-1,0.5,1e300,-1e-300,9223372036854775807,-9223372036854775808,18446744073709551615])",
      R"({"a":{"a":{"a":[[],{}]}},"a":[1],"\u00e9":"\u20ac","":""})",
      R"(["\"\\\/\b\f\n\r\t\u0000", true, false, null])",
  };
  for (const char* t : texts) {
    auto fast = Parse(t);
    auto doc = Document::Parse(t);
    ASSERT_TRUE(fast.has_value() && doc.has_value()) << t;
    // Equality of finite numbers ignores the literal, so a tree that keeps spellings can equal one
    // without them.
    EXPECT_EQ(*fast, *doc->root().ToValue()) << t;
  }
}

// ParseFast drops simdjson's error, so the message comes from Document::Parse.
TEST(ParseTest, RejectsInvalidTextWithTheGrammarsMessage) {
  struct Case {
    const char* in;
    const char* message;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1}x", "invalid character 'x' after top-level value"},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().message(), c.message) << c.in;
  }
}

// The second check needs both routes to refuse, since a text the fast one accepts is not parsed
// again.
TEST(ParseTest, SameDepthLimitAsTheDocument) {
  EXPECT_TRUE(Parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')).has_value());
  EXPECT_FALSE(
      Parse(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')).has_value());
}

TEST(ParseTest, HandlesBigDocuments) {
  std::string big = "{\"items\":[";
  for (int i = 0; i < 200000; ++i) {
    if (i) big += ',';
    big += R"({"id":)" + std::to_string(i) + R"(,"text":"some words here and there"})";
  }
  big += "]}";
  // Twice kReusedParserLimit, so this parse uses a local parser instead of the thread's reused
  // one.
  ASSERT_GT(big.size(), 8u << 20);
  auto v = Parse(big);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Find("items")->as_array().size(), 200000u);
}

}  // namespace
}  // namespace tapwise::json
