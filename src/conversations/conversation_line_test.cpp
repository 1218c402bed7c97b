/*
 * Feeds single log lines to the decoder and compares what comes out with written-down results. A
 * table of lines runs through both DecodeConversationLine and ScanConversationLine, which must
 * agree on acceptance; the later tests look at nesting depth, string scanning at shifting offsets,
 * repeated and oddly cased keys, raw message text, timestamps and key folding. Lines are C++
 * literals, so a JSON backslash is doubled in them, while \xff and \x1f put the bare byte into the
 * text.
 */
#include "conversations/conversation_line.h"

#include <gtest/gtest.h>

#include <string>

#include "json/scanner.h"

namespace tapwise::conversations {
namespace {

struct ValidityCase {
  std::string line;
  bool accepted;
};

class LineValidityTest : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(LineValidityTest, DecodesOnlyWhatTheRecordDecoderAccepts) {
  ConversationMessage m;
  LineFields f;
  EXPECT_EQ(DecodeConversationLine(GetParam().line, &m), GetParam().accepted);
  // The summary reading must agree with the full decoding on every line.
  EXPECT_EQ(ScanConversationLine(GetParam().line, &f), GetParam().accepted);
}

// Lines are checked one to a test, so one wrong verdict does not hide the others.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineValidityTest,
    ::testing::Values(
        ValidityCase{"{}", true}, ValidityCase{"null", true}, ValidityCase{" null \t", true},
        ValidityCase{"{\"type\":\"user\",\"message\":{\"content\":\"hi\"}}", true},
        ValidityCase{"{ \"type\" : \"user\" , \"x\" : [ 1 , { } ] }", true},
        // Known members of the wrong type fail the whole line, in any letter case.
        ValidityCase{"{\"type\":5}", false}, ValidityCase{"{\"TYPE\":5}", false},
        ValidityCase{"{\"isSidechain\":\"yes\"}", false},
        ValidityCase{"{\"isSidechain\":true,\"uuid\":null}", true},
        ValidityCase{"{\"parentUuid\":3}", false}, ValidityCase{"{\"timestamp\":{}}", false},
        ValidityCase{"{\"message\":5}", true}, ValidityCase{"{\"message\":null}", true},
        // Unknown members may hold anything valid.
        ValidityCase{"{\"other\":{\"deep\":[1,-0.5E-3,1e5,true,false,null,\"\"]}}", true},
        // Valid JSON that is no object or null has the wrong type.
        ValidityCase{"[]", false}, ValidityCase{"\"x\"", false}, ValidityCase{"5", false},
        ValidityCase{"true", false},
        // Bad JSON.
        ValidityCase{"{\"type\":\"user\"", false}, ValidityCase{"{\"a\":1}x", false},
        ValidityCase{"{} {}", false}, ValidityCase{"{\"a\":01}", false},
        ValidityCase{"{\"a\":1.}", false}, ValidityCase{"{\"a\":-}", false},
        ValidityCase{"{\"a\":.5}", false}, ValidityCase{"{\"a\":1e}", false},
        ValidityCase{"{\"a\":tru}", false}, ValidityCase{"{\"a\":nulls}", false},
        ValidityCase{"{\"a\":[1,2,]}", false}, ValidityCase{"{\"a\":{\"b\":1,}}", false},
        ValidityCase{"{,}", false}, ValidityCase{"{\"a\" 1}", false}, ValidityCase{"{a:1}", false},
        ValidityCase{"{\"a\":\"\\q\"}", false}, ValidityCase{"{\"a\":\"\\u12G4\"}", false},
        ValidityCase{"{\"a\":\"tab\there\"}", false}, ValidityCase{"\xff{}", false},
        ValidityCase{"   ", false}, ValidityCase{"{'a':1}", false},
        // Invalid UTF-8 inside a string is accepted (and replaced when decoded).
        ValidityCase{"{\"type\":\"\xff\xfe\"}", true}));

TEST(LineDecodingTest, NestingIsLimitedLikeTheJSONLibrary) {
  // For depth 3 the text is {"a":[[]]}: the object and two arrays.
  auto nested = [](int depth) {
    // The record's own object is the first level.
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  ConversationMessage m;
  // The limit itself must pass and one more must fail, which pins the bound from both sides.
  EXPECT_TRUE(DecodeConversationLine(nested(json::kMaxDepth), &m));
  EXPECT_FALSE(DecodeConversationLine(nested(json::kMaxDepth + 1), &m));
}

// Escapes and forbidden bytes at every offset around the 16-byte blocks of the string scan.
TEST(LineDecodingTest, StringScanHandlesEscapesAndControlsAtEveryOffset) {
  for (int offset = 0; offset < 70; ++offset) {
    const std::string pad(offset, 'a');
    ConversationMessage m;
    // The second pad puts the last escape at another offset. Its two backslashes stand right
    // before the closing quote, which must still close the string.
    ASSERT_TRUE(DecodeConversationLine(
        "{\"cwd\":\"" + pad + "\\u00e9\\\"\\\\" + pad + "\\\\\",\"uuid\":\"u\"}", &m))
        << offset;
    EXPECT_EQ(m.CWD, pad + "\xC3\xA9\"\\" + pad + "\\") << offset;
    // A right UUID shows that scanning went on just after the closing quote of cwd.
    EXPECT_EQ(m.UUID, "u");
    // 0x1F is the highest control byte that a string may not hold bare, so it tests the edge of
    // that range.
    EXPECT_FALSE(DecodeConversationLine("{\"cwd\":\"" + pad + "\x1f" + pad + "\"}", &m)) << offset;
    EXPECT_FALSE(DecodeConversationLine("{\"cwd\":\"" + pad + "\\x" + pad + "\"}", &m)) << offset;
    // The escape has two hex digits and then the quote, so it must fail and not swallow the quote.
    EXPECT_FALSE(DecodeConversationLine("{\"cwd\":\"" + pad + "\\u00\"}", &m)) << offset;
    EXPECT_FALSE(DecodeConversationLine("{\"cwd\":\"" + pad, &m)) << offset;
  }
}

TEST(LineDecodingTest, MembersFollowTheRecordRules) {
  struct Case {
    std::string line;
    std::string type;
    // Optional, so that an unset parent can be told from an empty one.
    std::optional<std::string> parent;
    std::string session;
  };
  const Case cases[] = {
      {"{\"type\":\"a\",\"type\":\"b\"}", "b", std::nullopt, ""},
      {"{\"type\":\"a\",\"TYPE\":\"b\"}", "b", std::nullopt, ""},
      {"{\"Type\":\"a\",\"type\":\"b\"}", "b", std::nullopt, ""},
      {"{\"type\":\"a\",\"type\":null}", "a", std::nullopt, ""},  // null leaves the text
      {"{\"parentUuid\":\"p\",\"parentUuid\":null}", "", std::nullopt, ""},
      {"{\"PARENTUUID\":\"p\"}", "", "p", ""},
      {"{\"parentUuid\":\"\"}", "", "", ""},  // an empty text is not null
      {"{\"typ\\u0065\":\"user\"}", "user", std::nullopt, ""},
      {"{\"\xC5\xBF"
       "essionId\":\"s1\"}",
       "", std::nullopt, "s1"},  // U+017F folds to s
      {"{\"sessionid\":\"s2\",\"session_id\":\"x\"}", "", std::nullopt, "s2"},
  };
  for (const Case& c : cases) {
    ConversationMessage m;
    ASSERT_TRUE(DecodeConversationLine(c.line, &m)) << c.line;
    EXPECT_EQ(m.Type, c.type) << c.line;
    EXPECT_EQ(m.ParentUUID, c.parent) << c.line;
    EXPECT_EQ(m.SessionID, c.session) << c.line;
  }
}

TEST(LineDecodingTest, AllMembersAndTheRawMessage) {
  ConversationMessage m;
  ASSERT_TRUE(DecodeConversationLine(
      "{\"parentUuid\":\"p\",\"isSidechain\":true,\"userType\":\"external\",\"cwd\":\"/w\","
      "\"sessionId\":\"s\",\"version\":\"1.0\",\"type\":\"user\","
      "\"message\" : {\"role\" : \"user\", \"content\" : [ 1 ]} ,\"uuid\":\"u\","
      "\"timestamp\":\"2024-05-06T07:08:09.5+02:00\",\"extra\":1}",
      &m));
  EXPECT_EQ(m.ParentUUID, "p");
  EXPECT_TRUE(m.IsSidechain);
  EXPECT_EQ(m.UserType, "external");
  EXPECT_EQ(m.CWD, "/w");
  EXPECT_EQ(m.SessionID, "s");
  EXPECT_EQ(m.Version, "1.0");
  EXPECT_EQ(m.Type, "user");
  EXPECT_EQ(m.Message, "{\"role\" : \"user\", \"content\" : [ 1 ]}");  // exact text
  EXPECT_EQ(m.UUID, "u");
  EXPECT_EQ(m.Timestamp, "2024-05-06T07:08:09.5+02:00");
  // Zone and fraction come back as written, so ParsedTime keeps the +02:00 offset and is not
  // turned into UTC.
  EXPECT_EQ(base::FormatRFC3339Nano(m.ParsedTime), "2024-05-06T07:08:09.5+02:00");

  ConversationMessage empty;
  ASSERT_TRUE(DecodeConversationLine("null", &empty));
  EXPECT_FALSE(empty.ParentUUID);
  EXPECT_FALSE(empty.Message);
  EXPECT_TRUE(empty.ParsedTime.IsZero());

  ConversationMessage null_message;
  ASSERT_TRUE(DecodeConversationLine("{\"message\":null}", &null_message));
  // A null message is present as four characters of text, unlike the unset Message of the null
  // line above.
  EXPECT_EQ(null_message.Message, "null");
}

TEST(LineDecodingTest, TimestampsThatCannotBeReadLeaveTheZeroTime) {
  // In order: empty, no date, month 13, a space in place of the T, and no zone.
  for (const char* ts :
       {"", "yesterday", "2024-13-01T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00"}) {
    EXPECT_TRUE(ParseMessageTime(ts).IsZero()) << ts;
  }
  EXPECT_EQ(base::FormatRFC3339Nano(ParseMessageTime("2024-01-01T00:00:00Z")),
            "2024-01-01T00:00:00Z");
}

TEST(ConversationKeyTest, KeysFoldUnderSimpleCaseFolding) {
  EXPECT_TRUE(KeyFoldEquals("SessionID", "sessionid"));
  EXPECT_TRUE(
      KeyFoldEquals("\xC5\xBF"
                    "essionid",
                    "sessionid"));
  EXPECT_TRUE(
      KeyFoldEquals("\xE2\x84\xAA"
                    "ey",
                    "key"));
  // One letter too many and one too few: a match has to use up both the key and the name.
  EXPECT_FALSE(KeyFoldEquals("sessionid2", "sessionid"));
  EXPECT_FALSE(KeyFoldEquals("sessioni", "sessionid"));
  // Folding joins letter cases, not accents: é, the bytes 0xC3 0xA9, does not match e.
  EXPECT_FALSE(KeyFoldEquals("s\xC3\xA9", "se"));
}

}  // namespace
}  // namespace tapwise::conversations
