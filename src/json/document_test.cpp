/*
 * Checks the parser, the node accessors and the conversion to generic values. Most tests parse a
 * short text and inspect the nodes from root() on, often driven by a table of cases that prints
 * the failing text. Others build their input to reach limits of position, nesting depth and size.
 * The last test covers ParseInPlace, where it matters whether the document refers to the caller's
 * buffer or to a repaired copy.
 */
#include "json/document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/writer.h"

namespace tapwise::json {
namespace {

// Acceptance is about syntax alone: 1e400, a 30-digit integer and unpaired surrogate escapes all
// parse, and what they mean is left to the accessors.
TEST(DocumentTest, AcceptsEveryJSONForm) {
  const char* cases[] = {
      "null",
      "true",
      "false",
      "0",
      "-0",
      "12",
      "-1.5e+3",
      "1E-2",
      "0.5",
      "\"\"",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\"",
      "\"\\ud800\"",
      "\"\\udc00x\"",
      "[]",
      "{}",
      " [ 1 , [ ] , { } ] ",
      "{\"a\":{\"b\":[null]}}",
      "\t\r\n1\n",
      "123456789012345678901234567890",
      "1e400",
      "\"\xF0\x9F\x98\x80\"",
  };
  for (const char* c : cases) EXPECT_TRUE(Document::Parse(c).has_value()) << c;
}

// A text that stops too early reports the end of input; otherwise the message names the first
// character that cannot continue. In "01" the 0 is already a complete number, so the 1 is reported
// as following the top-level value.
TEST(DocumentTest, RejectsWhatIsNotJSONWithAMessage) {
  struct Case {
    // A std::string and not a char pointer, because one case holds a NUL byte and passes its
    // length of 5 explicitly; a C string would end at that byte.
    std::string text;
    std::string message;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"tru", "unexpected end of JSON input"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"abc", "unexpected end of JSON input"},
      {"[\"abcdefghijklmnop", "unexpected end of JSON input"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {std::string("\"a\0b\"", 5), "invalid character '\\x00' in string literal"},
  };
  for (const Case& c : cases) {
    auto doc = Document::Parse(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().message(), c.message) << c.text;
    // Validate runs the same parser without storing nodes, so it has to refuse the same texts.
    EXPECT_FALSE(Validate(c.text).has_value()) << c.text;
  }
}

TEST(DocumentTest, KeepsMembersInOrderWithDuplicatesAndExactSpans) {
  const std::string text = R"({ "b" : [1, 2.50 ,{"x": true}], "a":"q\u0041", "b" : null })";
  auto doc = Document::Parse(text);
  ASSERT_TRUE(doc.has_value());
  Node root = doc->root();
  // The text begins and ends with the root's braces, so the root's span covers all of it.
  EXPECT_EQ(root.raw(), text.substr(0, text.size()));
  ASSERT_EQ(root.size(), 3u);
  std::vector<std::string> keys, raws;
  for (Member m : root.members()) {
    keys.push_back(m.key.as_string());
    raws.emplace_back(m.value.raw());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(raws, (std::vector<std::string>{R"([1, 2.50 ,{"x": true}])", R"("q\u0041")", "null"}));

  // The range and iterator are temporaries, but the copied Node holds just a document pointer and
  // an index, so it stays usable while doc lives.
  Node array = (*root.members().begin()).value;
  std::vector<std::string> elements;
  for (Node e : array.elements()) elements.emplace_back(e.raw());
  // Three elements, although the object adds nodes for its key and value: stepping from an element
  // jumps over its whole subtree.
  EXPECT_EQ(elements, (std::vector<std::string>{"1", "2.50", R"({"x": true})"}));
}

// Being an integer literal and fitting int64 are separate facts: 9223372036854775808 is the first
// without the second, while 1e3 is neither despite its whole value. The two ends of the double
// range also differ: 1e400 has no double, but 1e-400 becomes 0.
TEST(DocumentTest, TellsIntegerLiteralsFromOtherNumbers) {
  struct Case {
    const char* text;
    bool integer_literal;
    std::optional<int64_t> int64;
    std::optional<double> number;
  } cases[] = {
      {"42", true, 42, 42.0},
      {"-0", true, 0, -0.0},
      {"9223372036854775807", true, INT64_MAX, 9223372036854775807.0},
      {"9223372036854775808", true, std::nullopt, 9223372036854775808.0},
      {"-9223372036854775809", true, std::nullopt, -9223372036854775809.0},
      {"1024.5", false, std::nullopt, 1024.5},
      {"1e3", false, std::nullopt, 1000.0},
      {"1.0", false, std::nullopt, 1.0},
      {"1e400", false, std::nullopt, std::nullopt},
      {"1e-400", false, std::nullopt, 0.0},
  };
  for (const Case& c : cases) {
    auto doc = Document::Parse(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text;
    Node n = doc->root();
    EXPECT_EQ(n.is_integer_literal(), c.integer_literal) << c.text;
    EXPECT_EQ(n.as_int64(), c.int64) << c.text;
    EXPECT_EQ(n.as_double(), c.number) << c.text;
  }
  // -0.0 == 0.0 holds, so the comparison in the table cannot see a lost sign; signbit can.
  auto negative_zero = Document::Parse("-0");
  EXPECT_TRUE(std::signbit(*negative_zero->root().as_double()));
}

TEST(DocumentTest, DecodesStringEscapesAndRepairsSurrogates) {
  struct Case {
    const char* text;
    std::string decoded;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\udc00\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\ud800\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    auto doc = Document::Parse(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text;
    EXPECT_EQ(doc->root().as_string(), c.decoded) << c.text;
  }
}

// Padding before and after adds up to 40 characters, so the string keeps its length while the
// special characters move through offsets 0 to 39. A scanner that works on blocks of bytes would
// show a miss at a block boundary here. 0x1f is the highest control character below the space, and
// the last text lacks its closing quote.
TEST(DocumentTest, FindsEscapesAndControlCharactersAtEveryPosition) {
  for (size_t pos = 0; pos < 40; ++pos) {
    const std::string before(pos, 'a'), after(40 - pos, 'b');
    auto escaped = Document::Parse("\"" + before + "\\n\\\"" + after + "\"");
    ASSERT_TRUE(escaped.has_value()) << pos;
    EXPECT_EQ(escaped->root().as_string(), before + "\n\"" + after) << pos;
    EXPECT_FALSE(Document::Parse("\"" + before + "\x1f" + after + "\"").has_value()) << pos;
    EXPECT_FALSE(Document::Parse("\"" + before + after).has_value()) << pos;
  }
}

TEST(DocumentTest, ReplacesInvalidUTF8BeforeParsing) {
  auto doc = Document::Parse("[\"a\xFF\xE2\x82z\"]");
  ASSERT_TRUE(doc.has_value());
  Node s = *doc->root().elements().begin();
  // Three replacements: one for 0xFF and one for each byte of the cut-off sequence E2 82. The z
  // after it is kept.
  EXPECT_EQ(s.as_string(), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
  // Outside strings a bad byte stays an error.
  EXPECT_FALSE(Document::Parse("[1,\xFF]").has_value());
}

TEST(DocumentTest, LimitsNestingDepthWithoutCrashing) {
  auto nested = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(Document::Parse(nested(kMaxDepth, '[', ']')).has_value());
  auto too_deep = Document::Parse(nested(kMaxDepth + 1, '[', ']'));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(), "exceeded max depth");
  // Never closed, so it is invalid anyway; the point is that the parser returns an error instead
  // of exhausting the stack.
  EXPECT_FALSE(Document::Parse(std::string(100000, '[')).has_value());

  std::string objects;
  // Runs kMaxDepth + 1 times, and the next line adds as many closing braces, so the text is well
  // formed and depth alone makes it fail.
  for (int i = 0; i <= kMaxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxDepth + 1, '}');
  EXPECT_FALSE(Document::Parse(objects).has_value());
}

TEST(DocumentTest, ParsesBigDocuments) {
  std::string big = "[";
  const std::string text(1 << 20, 'x');
  // Each of the 32 strings holds 1048576 characters, so spans reach offsets beyond 32 million. The
  // comma is left out before the first.
  for (int i = 0; i < 32; ++i) big += (i ? ",\"" : "\"") + text + "\"";
  big += "]";
  auto doc = Document::Parse(big);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->root().size(), 32u);
  EXPECT_EQ((*doc->root().elements().begin()).as_string().size(), text.size());
}

TEST(DocumentTest, ToValueConvertsWithLaterDuplicatesWinning) {
  auto doc = Document::Parse(R"({"a":1,"b":[true,null,"x"],"a":{"c":2.5}})");
  ASSERT_TRUE(doc.has_value());
  auto v = doc->root().ToValue();
  ASSERT_TRUE(v.has_value());
  // The second "a" replaces the first completely, so the 1 is gone.
  EXPECT_EQ(*v, Value(Object{{"a", Object{{"c", 2.5}}}, {"b", Array{true, nullptr, "x"}}}));
  // Beyond the range of a double the value is infinite and the literal stays.
  auto huge = Document::Parse("[1e400,-1e400,123456789012345678901234567890]");
  auto big = huge->root().ToValue();
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->as_array()[0].as_number(), HUGE_VAL);
  EXPECT_EQ(big->as_array()[1].as_number(), -HUGE_VAL);
  // A double cannot hold 30 digits exactly; the stored literal can.
  EXPECT_EQ(big->as_array()[2].number_text(), "123456789012345678901234567890");
  // Encoding has to use the literals, since JSON has no form for an infinity.
  EXPECT_EQ(Encode(*big), "[1e400,-1e400,123456789012345678901234567890]");
  // Both values are the same infinity, so the literals must take part in the comparison to tell
  // 1e400 from 2e400.
  EXPECT_NE(big->as_array()[0], Value(Number{HUGE_VAL, "2e400"}));
}

}  // namespace
}  // namespace tapwise::json

namespace tapwise::json {
namespace {

TEST(DocumentParseInPlaceTest, RefersToValidTextAndCopiesTextNeedingReplacements) {
  const std::string valid = R"({"a":"é","b":[1]})";
  auto doc = Document::ParseInPlace(valid);
  ASSERT_TRUE(doc.has_value());
  // Equal addresses prove that nothing was copied; the é shows that valid text beyond ASCII does
  // not force a copy.
  EXPECT_EQ(doc->text().data(), valid.data());
  EXPECT_TRUE(doc->spans_source());
  // Nodes point at their Document, so after the move a new root must be taken from the new object.
  // The text itself stays in the caller's string.
  Document moved = std::move(*doc);
  EXPECT_EQ(moved.root().raw(), valid);

  const std::string invalid = "{\"a\":\"\xff\"}";
  auto replaced = Document::ParseInPlace(invalid);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(replaced->text().data(), invalid.data());
  // The replacement grows the text from 9 to 11 bytes, so the closing brace moves from offset 8 to
  // 10 and spans no longer index the input.
  EXPECT_FALSE(replaced->spans_source());
  EXPECT_EQ((*replaced->root().members().begin()).value.as_string(), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace tapwise::json
