/*
 * Compares the exact bytes that Writer, Quote and Encode produce for numbers, strings, nested
 * containers and raw JSON. Failures show up in two places: a null in the output and an error in
 * status(), where has_value() being true means that nothing failed. String cases cover both the
 * block scan and the slower path for invalid UTF-8, and Raw cases cover both the straight copy and
 * the compacting rewrite.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/parse.h"

namespace tapwise::json {
namespace {

std::string NumberText(double d) {
  Writer w;
  w.Number(d);
  return w.Take();
}

TEST(WriterTest, NumbersUseTheShortestRoundTripForm) {
  // The literals are rounded to doubles before the writer sees them: 9007199254740993 is 2^53 + 1,
  // halfway between two doubles, and goes to the even one, ...992. Plain notation pads with zeros
  // after the significant digits, as in 123456789012345680000.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {100.0, "100"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {-1e-7, "-1e-7"},
      // Both ...68e+23 and ...69e+23 read back; the digits closest to the exact value win.
      {123456789012345678901234.0, "1.2345678901234569e+23"},
      {9007199254740993.0, "9007199254740992"},
      {123456789012345678901.0, "123456789012345680000"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456.0, "123456"},
  };
  for (const Case& c : cases) EXPECT_EQ(NumberText(c.value), c.text) << c.text;
}

// Numbers from the fast route carry no literal, so 100.0 prints as 100 and 1.50e1 as 15. The
// 24-digit integer and -0 come from the exact parser and are written back from their literals
// through Raw.
TEST(WriterTest, ParsedNumbersComeBackNormalised) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"[9007199254740993]", "[9007199254740992]"},
      {"[123456789012345678901234]", "[123456789012345678901234]"},  // kept beyond 64 bits
      {"[0.0000001]", "[1e-7]"},
      {"[1E21]", "[1e+21]"},
      {"[100.0]", "[100]"},
      {"[-0]", "[-0]"},
      {"[1.50e1]", "[15]"},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(Encode(*v), c.out) << c.in;
  }
}

TEST(WriterTest, NonFiniteNumbersFailTheWriter) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Writer w;
    w.BeginArray();
    w.Number(d);
    // Writing goes on after a failure: the substituted null sets need_comma_, so this value still
    // gets its separator.
    w.Int(1);
    w.EndArray();
    EXPECT_EQ(w.str(), "[null,1]");
    EXPECT_FALSE(w.status().has_value());
  }
}

TEST(WriterTest, EscapesStrings) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\x01\x1f", R"("\u0008\u000c\u0001\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"<tag> & </tag>", R"("\u003ctag\u003e \u0026 \u003c/tag\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xA7", "\"\\u2028|\\u2029|\xE2\x80\xA7\""},
      {"\x7f \xC3\xA9 \xF0\x9F\x98\x80", "\"\x7f \xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad \xFF end", R"("bad \ufffd end")"},
      {"cut \xE2\x82", R"("cut \ufffd\ufffd")"},
      {"surrogate \xED\xA0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"overlong \xC0\xAF", R"("overlong \ufffd\ufffd")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

// The scans run 16 bytes at a time; every position of a special byte within and across
// blocks must be found.
TEST(WriterTest, EscapesAtEveryPositionOfLongStrings) {
  // The euro sign shares its lead byte E2 with U+2028, so the scan stops there but the text must
  // stay unchanged.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\x01", "\\u0001"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\xE2\x80\xA8", "\\u2028"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xFF", "\\ufffd"},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& [special, escaped] : specials) {
    // With 40 filler bytes, positions 0 to 31 fall in two full blocks and 32 to 39 in the bytewise
    // tail; a three-byte sequence at 14 or 15 straddles a block boundary.
    for (size_t pos = 0; pos < 40; ++pos) {
      const std::string before(pos, 'a'), after(40 - pos, 'b');
      EXPECT_EQ(Quote(before + special + after), "\"" + before + escaped + after + "\"")
          << pos << " " << escaped;
      Writer w;
      w.Raw("\"" + before + special + after + "\"");
      // A bare quote, newline or control byte makes the literal invalid JSON, and a backslash
      // pairs with the following 'b' into the escape \b, which Raw keeps as written.
      if (special != "\"" && special != "\\" && special != "\n" && special != "\x01") {
        EXPECT_EQ(w.str(), "\"" + before + escaped + after + "\"") << pos << " " << escaped;
      }
    }
  }
}

TEST(WriterTest, InsertsSeparatorsAndSortsGenericObjects) {
  Writer w;
  w.BeginObject();
  w.Key("z");
  w.BeginArray();
  w.Int(-5);
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("a<");
  // The map orders keys by byte, so "B" (0x42) precedes "a" (0x61). Keys written directly keep
  // call order, which is why "z" stays first.
  w.Write(Value(Object{{"b", 1}, {"B", 2}, {"a", Array{"x", 2.5}}}));
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"z":[-5,true,null,{},[]],"a\u003c":{"B":2,"a":["x",2.5],"b":1}})");
  EXPECT_TRUE(w.status().has_value());
}

TEST(WriterTest, RawCompactsAndEscapesButKeepsSpellingAndOrder) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {" { \"b\" : 1.50 ,\n\t\"a\" : [ 1e2 , -0 ] } ", R"({"b":1.50,"a":[1e2,-0]})"},
      {R"("keep \u0041 \/ \" \\ escapes")", R"("keep \u0041 \/ \" \\ escapes")"},
      {R"({"html":"<b> & </b>"})", R"({"html":"\u003cb\u003e \u0026 \u003c/b\u003e"})"},
      {"[\"a b\",  \"\xE2\x80\xA8\"]", R"(["a b","\u2028"])"},
      {"\"\xFF\"", R"("\ufffd")"},
      {"\"\\\\\"", R"("\\")"},
      {"null", "null"},
      // Already compact and escaped: copied as it is, blanks and escapes inside strings kept.
      {R"({"a":[1,"x y",{"b":"\u003c\"\\"}],"c":null})",
       R"({"a":[1,"x y",{"b":"\u003c\"\\"}],"c":null})"},
      {"[\"\xE2\x82\xAC \xE2\x80\xA7\"]", "[\"\xE2\x82\xAC \xE2\x80\xA7\"]"},
      // One thing to change anywhere is enough to go through the full rewrite.
      {"{\"a\":\"x\",\"b\": 1}", R"({"a":"x","b":1})"},
      {"[\"\xE2\x80\xA9\"]", R"(["\u2029"])"},
      {"[\"ok\",\"\xC3\"]", R"(["ok","\ufffd"])"},
      {R"(["ok","a&b"])", R"(["ok","a\u0026b"])"},
  };
  for (const Case& c : cases) {
    Writer w;
    w.Raw(c.in);
    EXPECT_EQ(w.str(), c.out) << c.in;
    EXPECT_TRUE(w.status().has_value()) << c.in;
  }
}

TEST(WriterTest, RawRejectsInvalidText) {
  for (const char* bad : {"", "{", "[1,]", "1 2", "{'a':1}"}) {
    Writer w;
    w.BeginArray();
    // Raw validates before it appends, so no part of the bad text reaches the output. "1 2" fails
    // because Raw takes exactly one value.
    w.Raw(bad);
    w.EndArray();
    EXPECT_EQ(w.str(), "[null]") << bad;
    EXPECT_FALSE(w.status().has_value()) << bad;
  }
}

}  // namespace
}  // namespace tapwise::json
