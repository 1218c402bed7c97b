/*
 * Checks how price tables are read, searched and merged. Tables come from inline YAML through
 * ParsePriceFile or from the shipped pricing.yaml through LoadPriceFile, and each result is tested
 * for an error before it is used. Lookups then go through Find, which gives a null pointer for a
 * model without a price, and IsEstimate, which tells a family price from a listed one. The last
 * two tests take prices from the pricing section of a Config, once merged over a file's table and
 * once rejected.
 */
#include "config/pricing.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace tapwise::config {
namespace {

// The row order is part of the test: claude-opus-4-5 stands between 4 and 4-1, so taking the first
// or last opus row would give 15 or 14 instead of 5. For sonnet, 20250514 must count as a date;
// read as a minor version it would beat 4-5 and give 2 instead of 3.
TEST(PricingTest, FamiliesPriceUnlistedModelsAtTheirNewestMemberAsAnEstimate) {
  auto table = ParsePriceFile(
      "as_of: '2026-01-02'\n"
      "families: [claude-opus, claude-sonnet, claude-haiku]\n"
      "models:\n"
      "  claude-opus-4: {input: 15, output: 75}\n"
      "  claude-opus-4-5: {input: 5, output: 25}\n"
      "  claude-opus-4-1: {input: 14, output: 70}\n"
      "  claude-sonnet-4-20250514: {input: 2, output: 10}\n"
      "  claude-sonnet-4-5: {input: 3, output: 15}\n"
      "  claude-3-7-sonnet: {input: 3.5, output: 15}\n"
      "  gpt-4o: {input: 2.5, output: 10}\n");
  ASSERT_TRUE(table) << table.error().message();
  struct Case {
    const char* model;
    double input;  // 0: no price at all
    bool estimate;
  } cases[] = {
      {"claude-opus-5-6", 5, true},            // unlisted: the family's newest, 4-5
      {"claude-opus-4-5-20251101", 5, false},  // listed by prefix
      {"claude-opus-4-1", 14, false},
      {"claude-sonnet-5", 3, true},          // 4-5 is newer than 4 with a date
      {"claude-haiku-5", 0, false},          // a family without a listed member has no price
      {"claude-3-opus-20240229", 0, false},  // not of the claude-opus family by name
      {"gpt-5", 0, false},                   // no family
      {"claude-sonnet-4-5", 3, false},
  };
  for (const Case& c : cases) {
    const ModelPrice* p = table->Find(c.model);
    if (c.input == 0) {
      EXPECT_EQ(p, nullptr) << c.model;
    } else {
      // A fatal check, because the next line dereferences the pointer.
      ASSERT_NE(p, nullptr) << c.model;
      EXPECT_DOUBLE_EQ(p->input, c.input) << c.model;
    }
    // Runs for models without a price too, so IsEstimate must be false when Find gives nothing.
    EXPECT_EQ(table->IsEstimate(c.model), c.estimate) << c.model;
  }
}

// The three inputs are a bare scalar, an empty prefix and a mapping as list element; each must
// fail the whole file.
TEST(PricingTest, FamiliesMustBeAListOfPrefixes) {
  for (const char* families :
       {"families: claude-opus\n", "families: ['']\n", "families: [{a: b}]\n"}) {
    // One operand has to be a std::string, since two C strings cannot be joined with +.
    auto table = ParsePriceFile(std::string(families) + "models: {}\n");
    ASSERT_FALSE(table) << families;
    EXPECT_TRUE(table.error().message().starts_with("failed to read prices: ")) << families;
  }
}

// The made-up 9 versions must stay unlisted in pricing.yaml: a listed prefix such as claude-opus-9
// would turn the estimate into a listed price and fail here.
TEST(PricingTest, TheShippedListPricesTheFamilies) {
  auto table = LoadPriceFile(std::string(TAPWISE_SOURCE_DIR) + "/pricing.yaml");
  ASSERT_TRUE(table) << table.error().message();
  for (const char* model : {"claude-opus-9-9", "claude-sonnet-9", "claude-haiku-9"}) {
    EXPECT_NE(table->Find(model), nullptr) << model;
    EXPECT_TRUE(table->IsEstimate(model)) << model;
  }
}

// An entry matches when its key is a prefix of the model name, not the other way round: gpt-4 is
// shorter than gpt-4o and finds nothing. gpt-4o-mini-2024-07-18 matches both gpt rows, and the
// longer key gives 0.15. Case counts, and without families claude-opus-4-1 falls back to
// claude-opus-4 at 15.
TEST(PricingTest, LongestListedPrefixWins) {
  auto table = ParsePriceFile(
      "as_of: '2026-01-02'\n"
      "models:\n"
      "  gpt-4o: {input: 2.5, output: 10}\n"
      "  gpt-4o-mini: {input: 0.15, cached_input: 0.075, output: 0.6}\n"
      "  claude-opus-4: {input: 15, output: 75}\n"
      "  claude-opus-4-5: {input: 5, output: 25}\n");
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->as_of, "2026-01-02");
  struct Case {
    const char* model;
    double input;  // 0: no entry
  } cases[] = {
      {"gpt-4o-mini-2024-07-18", 0.15},
      {"gpt-4o-2024-08-06", 2.5},
      {"gpt-4o", 2.5},
      {"claude-opus-4-5-20251101", 5},
      {"claude-opus-4-1", 15},
      {"gpt-4", 0},
      {"Claude-opus-4-5", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    const ModelPrice* p = table->Find(c.model);
    if (c.input == 0) {
      EXPECT_EQ(p, nullptr) << c.model;
    } else {
      ASSERT_NE(p, nullptr) << c.model;
      EXPECT_DOUBLE_EQ(p->input, c.input) << c.model;
    }
  }
  // The YAML key cached_input ends up in the field cache_read.
  EXPECT_DOUBLE_EQ(*table->Find("gpt-4o-mini")->cache_read, 0.075);
}

TEST(PricingTest, InvalidFilesFailNamingTheEntry) {
  struct Case {
    const char* yaml;
    const char* message_part;
  } cases[] = {
      {"models:\n  m: {input: 1}\n", "m: input and output are both required"},
      {"models:\n  m: {input: -1, output: 1}\n", "m: input is no price: -1"},
      {"models:\n  m: {input: cheap, output: 1}\n", "input is no price: cheap"},
      {"models:\n  m: {input: 1, output: 1, extra: 2}\n", "unknown key extra"},
      {"models:\n  m: {input: 1, output: 1, long_context: {above: 5}}\n", "long_context.input"},
      {"models: [1, 2]\n", "no mapping of model to price"},
      {"- just a list\n", "the document is no mapping"},
      {"models: {a: [\n", "yaml:"},
  };
  for (const Case& c : cases) {
    auto table = ParsePriceFile(c.yaml);
    ASSERT_FALSE(table) << c.yaml;
    // Matches a part of the message, so the wording around it may change while the entry, key or
    // value at fault must still be named.
    EXPECT_NE(table.error().message().find(c.message_part), std::string::npos)
        << table.error().message();
    EXPECT_TRUE(table.error().message().starts_with("failed to read prices")) << c.yaml;
  }
}

TEST(PricingTest, ShippedFileListsEveryModelWithItsDate) {
  auto table = LoadPriceFile(std::string(TAPWISE_SOURCE_DIR) + "/pricing.yaml");
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_FALSE(table->as_of.empty());
  // An exact count: adding or removing a model in pricing.yaml means changing this number too.
  EXPECT_EQ(table->models.size(), 16u);
  EXPECT_EQ(*table->Find("claude-sonnet-4-5")->long_context_above, 200000);
  EXPECT_DOUBLE_EQ(table->Find("claude-sonnet-4-5")->long_output, 22.5);
  // A model without a long-context tier leaves the threshold unset, not zero.
  EXPECT_FALSE(table->Find("claude-3-7-sonnet")->long_context_above);
}

// Covers the three outcomes of a merge: a is kept at 1, b goes from 3 to 30, and c is added.
TEST(PricingTest, ConfigOverridesReplaceEntriesAndKeepTheRest) {
  auto file = ParsePriceFile("models:\n  a: {input: 1, output: 2}\n  b: {input: 3, output: 4}\n");
  ASSERT_TRUE(file);
  Config cfg;
  ASSERT_TRUE(
      cfg.LoadFromText("pricing:\n  b: {input: 30, output: 40}\n  c: {input: 5, output: 6}\n"));
  // Config holds just the map of entries, so it is wrapped in a table to fit Merge.
  PriceTable overrides;
  overrides.models = cfg.Pricing;
  file->Merge(overrides);
  EXPECT_DOUBLE_EQ(file->Find("a")->input, 1);
  EXPECT_DOUBLE_EQ(file->Find("b")->input, 30);
  EXPECT_DOUBLE_EQ(file->Find("c")->output, 6);
}

// Entry a is valid but must not survive the fault in b, as price entries are taken together or not
// at all. The server section comes after the bad one and is still decoded, although the load as a
// whole returns an error.
TEST(PricingTest, InvalidConfigOverrideIsReportedAndTakesNothing) {
  Config cfg;
  auto st = cfg.LoadFromText(
      "pricing:\n  a: {input: 1, output: 2}\n  b: {input: x, output: 4}\nserver:\n  port: '9'\n");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("pricing: b: input is no price"), std::string::npos)
      << st.error().message();
  EXPECT_TRUE(cfg.Pricing.empty());
  EXPECT_EQ(cfg.Server.Port, "9");
}

}  // namespace
}  // namespace tapwise::config
