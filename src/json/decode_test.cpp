/*
 * Checks how JSON text is decoded into plain structs. Each record type supplies a Read overload
 * that pairs keys with member readers in a table and passes it to ReadObject; a nested record is
 * reached through the outer table. Tests of accepted input go through MustDecode and then compare
 * members, while the failure test calls DecodeJSON itself and compares complete error messages.
 */
#include "json/decode.h"

#include <gtest/gtest.h>

namespace tapwise::json {
namespace {

struct Inner {
  std::string name;
  int64_t size = 0;
};

base::Status Read(Node n, Inner& in) {
  static constexpr Field<Inner> kFields[] = {
      {"name", ReadMember<&Inner::name>},
      {"size", ReadMember<&Inner::size>},
  };
  return ReadObject(n, in, kFields);
}

struct Record {
  std::string id;
  std::string ID;  // two fields whose keys differ only in letter case
  int64_t count = 0;
  std::optional<int64_t> index;
  bool flag = false;
  std::optional<double> ratio;
  Value data;
  // Receives the source text of its value instead of a decoded string, so even a JSON null ends up
  // here as the four letters null.
  std::string raw;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  std::map<std::string, Inner> table;
};

// Table order matters for keys that match no entry exactly: "id" stands before "ID", so the key
// "Id" goes to id. The raw entry names ReadRaw because a plain ReadMember on a std::string, as
// used for id, accepts a JSON string and rejects other values.
base::Status Read(Node n, Record& r) {
  static constexpr Field<Record> kFields[] = {
      {"id", ReadMember<&Record::id>},       {"ID", ReadMember<&Record::ID>},
      {"count", ReadMember<&Record::count>}, {"index", ReadMember<&Record::index>},
      {"flag", ReadMember<&Record::flag>},   {"ratio", ReadMember<&Record::ratio>},
      {"data", ReadMember<&Record::data>},   {"raw", ReadMemberWith<&Record::raw, ReadRaw>},
      {"tags", ReadMember<&Record::tags>},   {"inner", ReadMember<&Record::inner>},
      {"list", ReadMember<&Record::list>},   {"table", ReadMember<&Record::table>},
  };
  return ReadObject(n, r, kFields);
}

// Decodes text that is expected to be valid. The streamed r.error() is evaluated only when the
// expectation fails, so it is not read from a successful result. After a failure the caller gets a
// default Record and its remaining checks still run.
Record MustDecode(std::string_view text) {
  auto r = DecodeJSON<Record>(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error().message();
  return r.value_or(Record{});
}

TEST(DecodeTest, FillsDeclaredFieldsAndIgnoresTheRest) {
  Record r = MustDecode(R"({"count":3,"index":-1,"flag":true,"ratio":0,"data":{"k":[1,"x"]},
      "raw": { "a" : 1.50 },"tags":["a","b"],"inner":{"name":"n","size":2},
      "list":[{"name":"l1"},{"size":9}],"table":{"t":{"name":"v"}},"unknown":{"deep":[1]}})");
  EXPECT_EQ(r.count, 3);
  // Comparing an optional with a plain value also fails when the optional is empty, so no separate
  // has_value() check is needed.
  EXPECT_EQ(r.index, -1);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.ratio, 0.0);
  EXPECT_EQ(r.data, Value(Object{{"k", Array{1, "x"}}}));
  // The span starts at the brace, so the space after the colon is dropped, while the inner spaces
  // and the trailing zero of 1.50 stay.
  EXPECT_EQ(r.raw, R"({ "a" : 1.50 })");
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(r.inner.has_value());
  EXPECT_EQ(r.inner->name, "n");
  ASSERT_EQ(r.list.size(), 2u);
  EXPECT_EQ(r.list[0].name, "l1");
  EXPECT_EQ(r.list[1].size, 9);
  EXPECT_EQ(r.table.at("t").name, "v");
}

// "ID" comes first in the input, so a lookup that ignored case from the start would send both
// values to id and leave ID empty.
TEST(DecodeTest, MatchesKeysExactlyFirstThenIgnoringCase) {
  Record r = MustDecode(R"({"ID":"upper","id":"lower","COUNT":4,"Flag":true})");
  EXPECT_EQ(r.id, "lower");
  EXPECT_EQ(r.ID, "upper");
  EXPECT_EQ(r.count, 4);
  EXPECT_TRUE(r.flag);
  // "Id" matches neither exactly; the first field that folds to it wins.
  EXPECT_EQ(MustDecode(R"({"Id":"x"})").id, "x");
  // Escaped keys are compared after decoding.
  EXPECT_EQ(MustDecode(R"({"\u0063ount":5})").count, 5);
}

TEST(DecodeTest, LaterDuplicateWins) {
  EXPECT_EQ(MustDecode(R"({"count":1,"count":2})").count, 2);
  // An exact match has no priority over a folded one once both name the same field: position in
  // the text decides, so count then Count gives 2, and the swapped order below gives 1.
  EXPECT_EQ(MustDecode(R"({"count":1,"Count":2})").count, 2);
  EXPECT_EQ(MustDecode(R"({"Count":2,"count":1})").count, 1);
  // A repeated record is read over the earlier one.
  Record r = MustDecode(R"({"inner":{"name":"a","size":1},"inner":{"size":2}})");
  // The second object has no name, so "a" survives only if the optional's existing Inner is reused
  // and not reset before reading.
  EXPECT_EQ(r.inner->name, "a");
  EXPECT_EQ(r.inner->size, 2);
}

TEST(DecodeTest, NullLeavesScalarsAndClearsOptionals) {
  Record r = MustDecode(R"({"count":7,"count":null,"index":3,"index":null,"ratio":null,
      "data":{"a":1},"data":null,"tags":["x"],"tags":null,"inner":{"name":"a"},"inner":null,
      "id":null,"flag":null,"raw":null,"table":null})");
  // Null skips a scalar without resetting it, so the 7 from the earlier member remains. The
  // optional, generic value and vector checked below are emptied by the same null.
  EXPECT_EQ(r.count, 7);
  EXPECT_FALSE(r.index.has_value());
  EXPECT_FALSE(r.ratio.has_value());
  EXPECT_TRUE(r.data.is_null());
  EXPECT_TRUE(r.tags.empty());
  EXPECT_FALSE(r.inner.has_value());
  EXPECT_EQ(r.raw, "null");
  // A null document counts as success and leaves the record at its defaults.
  auto whole = DecodeJSON<Record>("null");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->count, 0);
}

// Type errors carry the prefix "json: " and the path of keys, but no array index: a bad size
// inside list reads "list: size:". Numbers are quoted as written, strings are not. 1e3 is refused
// for an integer although it equals 1000, and 9223372036854775808 is one above the int64 maximum.
// The last case is a syntax error, which has no prefix and fails the document although count came
// before it.
TEST(DecodeTest, WrongTypesFailTheWholeDocument) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"[]", "json: cannot unmarshal array into object"},
      {R"("x")", "json: cannot unmarshal string into object"},
      {R"({"count":1024.5})", "json: count: cannot unmarshal number 1024.5 into integer"},
      {R"({"count":1e3})", "json: count: cannot unmarshal number 1e3 into integer"},
      {R"({"count":"5"})", "json: count: cannot unmarshal string into integer"},
      {R"({"count":9223372036854775808})",
       "json: count: cannot unmarshal number 9223372036854775808 into integer"},
      {R"({"index":true})", "json: index: cannot unmarshal bool into integer"},
      {R"({"flag":1})", "json: flag: cannot unmarshal number 1 into bool"},
      {R"({"ratio":"0.5"})", "json: ratio: cannot unmarshal string into number"},
      {R"({"ratio":1e400})", "json: ratio: cannot unmarshal number 1e400 into number"},
      {R"({"id":5})", "json: id: cannot unmarshal number 5 into string"},
      {R"({"tags":"a"})", "json: tags: cannot unmarshal string into array"},
      {R"({"tags":[1]})", "json: tags: cannot unmarshal number 1 into string"},
      {R"({"inner":[]})", "json: inner: cannot unmarshal array into object"},
      {R"({"list":[{"size":"x"}]})", "json: list: size: cannot unmarshal string into integer"},
      {R"({"table":[]})", "json: table: cannot unmarshal array into object"},
      {R"({"count":1,})", "invalid character '}' looking for beginning of object key string"},
  };
  for (const Case& c : cases) {
    auto r = DecodeJSON<Record>(c.text);
    // Stops the test here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(DecodeTest, IntegerFieldsTakeIntegerLiteralsOnly) {
  EXPECT_EQ(MustDecode(R"({"count":-0})").count, 0);
  EXPECT_EQ(MustDecode(R"({"count":9223372036854775807})").count, INT64_MAX);
  EXPECT_EQ(MustDecode(R"({"count":-9223372036854775808})").count, INT64_MIN);
  // The restriction is one-way: a floating-point field accepts an integer literal.
  EXPECT_EQ(MustDecode(R"({"ratio":5})").ratio, 5.0);
}

}  // namespace
}  // namespace tapwise::json
