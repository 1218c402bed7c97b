#include "store/sqlite/sqlite_record_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"
#include "json/writer.h"

namespace tapwise::store::sqlite {
namespace {

// A stored body is served as its generic value re-encoded; the direct path must agree.
TEST(NormalizeJSONTest, AgreesWithTheGenericValueRoundTrip) {
  const std::string cases[] = {
      R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":1024})",
      R"({"b":1,"a":2,"b":3})",                         // the later of two equal keys wins
      R"({"\u0062":1,"a\u0000b":2,"é":3,"Z":4,"":5})",  // escaped keys sort by their bytes
      R"("<a href=\"x\">&amp;</a> \u2028 \ud83d\ude00 \ud800")",
      R"(  { "nested" : { "z" : [ true, false, null ], "a" : {} } , "x" : [ ] }  )",
      "\"bad \xff byte\"",
      "null",
      "17",
  };
  for (const std::string& text : cases) {
    auto value = json::Parse(text);
    ASSERT_TRUE(value.has_value()) << text;
    auto normalized = NormalizeJSON(text);
    ASSERT_TRUE(normalized.has_value()) << text << ": " << normalized.error().message();
    EXPECT_EQ(*normalized, json::Encode(*value)) << text;
  }
  for (const std::string bad : {"{\"a\":", "[1,]", ""}) {
    EXPECT_FALSE(json::Parse(bad).has_value()) << bad;
    EXPECT_FALSE(NormalizeJSON(bad).has_value()) << bad;
  }
}

// Numbers stay as they were written, also beyond the range of a double.
TEST(NormalizeJSONTest, KeepsNumbersAsWritten) {
  const std::string numbers = "[1.0,-0,1e2,0.000001,1e-7,123456789012345678901234,1.5e300,-2.25]";
  EXPECT_EQ(NormalizeJSON(numbers), numbers);
  EXPECT_EQ(NormalizeJSON(R"({"b":1E400,"a":-1e-400})"), R"({"a":-1e-400,"b":1E400})");
}

}  // namespace
}  // namespace tapwise::store::sqlite
