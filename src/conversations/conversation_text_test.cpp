#include "conversations/conversation_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tapwise::conversations {
namespace {

TEST(ExtractTextTest, ReadingsInOrder) {
  struct Case {
    std::string raw;
    std::string text;
  };
  const Case cases[] = {
      {"\"hello\"", "hello"},
      {" \"spaced\" ", "spaced"},
      {"\"\"", ""},
      {"[{\"type\":\"image\"},\"x\",{\"type\":\"text\",\"text\":\"\"},"
       "{\"type\":\"text\",\"text\":\"first\"},{\"type\":\"text\",\"text\":\"second\"}]",
       "first"},
      {"[{\"type\":\"text\",\"text\":5}]", ""},
      {"{\"role\":\"user\",\"content\":\"plain content\"}", "plain content"},
      {"{\"content\":[{\"type\":\"tool_result\",\"content\":\"out\"},"
       "{\"type\":\"text\",\"text\":\"block\"}]}",
       "block"},
      // An array without a text block falls through to the object's own text.
      {"{\"content\":[{\"type\":\"tool_result\",\"content\":\"out\"}],\"type\":\"text\","
       "\"text\":\"own\"}",
       "own"},
      {"{\"content\":\"\",\"type\":\"text\",\"text\":\"own\"}", "own"},
      {"{\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"t\",\"content\":\"r\"}]}", ""},
      {"{\"type\":\"image\",\"text\":\"not text\"}", ""},
      // Generic objects: keys match exactly and the later of two equal keys counts.
      {"{\"Content\":\"no\"}", ""},
      {"{\"content\":\"a\",\"content\":\"b\"}", "b"},
      {"{\"content\":\"\\u003chi\\u003e\"}", "<hi>"},
      {"[{\"type\":\"text\",\"type\":\"image\",\"text\":\"x\"}]", ""},
      {"42", ""},
      {"true", ""},
      {"null", ""},
      {"not json", ""},
      {"", ""},
      {"{\"content\":\"cut", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractTextFromMessage(c.raw), c.text) << c.raw;
}

TEST(PreviewTextTest, CutsAfterTwoHundredBytes) {
  const std::string exact(200, 'a');
  EXPECT_EQ(PreviewText(exact), exact);
  const std::string longer = std::string(200, 'b') + "c";
  EXPECT_EQ(PreviewText(longer), std::string(200, 'b') + "...");
  // A character that the 200th byte would split is left out whole.
  const std::string split = std::string(199, 'd') + "\xC3\xA9";
  EXPECT_EQ(PreviewText(split), std::string(199, 'd') + "...");
  EXPECT_EQ(PreviewText(""), "");
}

}  // namespace
}  // namespace tapwise::conversations
