/*
 * Checks CostUSD and UnpricedModels, partly against the real pricing.yaml and partly against small
 * tables built in the tests. The cases on the shipped file pin model matching, the tier limit and
 * cache prices, so changing a price there can mean recomputing figures here. The hand-built tables
 * do not depend on that file.
 */
#include "model/cost.h"

#include <gtest/gtest.h>

#include <string>

namespace tapwise::model {
namespace {

// Loaded once and shared by the tests. If loading fails, the expectation records the error and an
// empty table is returned, so callers find models without a price instead of touching a missing
// value.
const config::PriceTable& ShippedPrices() {
  static const config::PriceTable table = [] {
    auto loaded = config::LoadPriceFile(std::string(TAPWISE_SOURCE_DIR) + "/pricing.yaml");
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded.value_or(config::PriceTable{});
  }();
  return table;
}

// Leaves the split by lifetime unset, so cache_creation is priced wholly as five-minute writes
// unless a test fills the split in.
TokenUsage Usage(int64_t input, int64_t output, int64_t cache_read = 0,
                 int64_t cache_creation = 0) {
  TokenUsage u;
  u.input = input;
  u.output = output;
  u.cache_read = cache_read;
  u.cache_creation = cache_creation;
  return u;
}

TEST(CostTest, ShippedPricesGiveHandComputedFigures) {
  // The two parts add up to the total, 1000 + 3000 = 4000, and are priced apart.
  TokenUsage split = Usage(10, 200, 0, 4000);
  split.cache_creation_5m = 1000;
  split.cache_creation_1h = 3000;
  struct Case {
    const char* name;
    const char* model;
    TokenUsage usage;
    double usd;
  } cases[] = {
      // 1000*3 + 500*15 + 100000*0.3 + 20000*3.75 = 115500 per million
      {"sonnet 4.5 with cache reads and unsplit writes", "claude-sonnet-4-5-20250929",
       Usage(1000, 500, 100000, 20000), 0.1155},
      // 10*5 + 200*25 + 1000*6.25 + 3000*10 = 41300
      {"opus 4.5 with 5m and 1h writes", "claude-opus-4-5", split, 0.0413},
      // 210000 input tokens in all: 150000*6 + 60000*0.6 + 1000*22.5 = 958500
      {"sonnet 4 over 200k input", "claude-sonnet-4-20250514", Usage(150000, 1000, 60000), 0.9585},
      // exactly 200000 stays in the standard tier: 200000*3
      {"sonnet 4 at 200k input", "claude-sonnet-4-20250514", Usage(200000, 0), 0.6},
      // 3.7 has no long tier: 300000*3
      {"3.7 sonnet has no long tier", "claude-3-7-sonnet-20250219", Usage(300000, 0), 0.9},
      {"opus 4.1 by prefix", "claude-opus-4-1-20250805", Usage(0, 1000000), 75},
      {"opus 4 by prefix", "claude-opus-4-20250514", Usage(1000000, 0), 15},
      {"haiku 4.5", "claude-haiku-4-5", Usage(1000000, 1000000), 6},
      {"3.5 haiku", "claude-3-5-haiku-latest", Usage(1000000, 0), 0.8},
      // 10000*0.15 + 2000*0.075 + 1000*0.6 = 2250
      {"gpt-4o-mini with cached input", "gpt-4o-mini-2024-07-18", Usage(10000, 1000, 2000),
       0.00225},
      // 10000*2.5 + 2000*1.25 + 1000*10 = 37500
      {"gpt-4o", "gpt-4o-2024-08-06", Usage(10000, 1000, 2000), 0.0375},
      {"gpt-5-mini, not gpt-5", "gpt-5-mini", Usage(1000000, 0, 1000000), 0.275},
      {"o4-mini", "o4-mini", Usage(0, 1000000), 4.4},
      {"known model, no tokens", "claude-haiku-4-5", Usage(0, 0), 0},
  };
  for (const Case& c : cases) {
    auto usd = CostUSD(ShippedPrices(), c.model, c.usage);
    // Ends the test before the dereference below when a model has no price.
    ASSERT_TRUE(usd.has_value()) << c.name;
    EXPECT_NEAR(*usd, c.usd, 1e-9) << c.name;
  }
}

TEST(CostTest, UnknownModelHasNoCost) {
  // An empty name and a bare family word must not match an entry; the cost is then absent, not 0.
  for (const char* model : {"llama-3-70b", "", "claude-2.1", "sonnet"}) {
    EXPECT_FALSE(CostUSD(ShippedPrices(), model, Usage(1000, 1000)).has_value()) << model;
  }
}

TEST(CostTest, ListedCachePricesWinOverTheFactors) {
  config::PriceTable table;
  config::ModelPrice p;
  p.input = 10;
  p.output = 20;
  p.cache_read = 1;
  p.cache_write_5m = 2;
  p.cache_write_1h = 3;
  table.models["m"] = p;
  TokenUsage u = Usage(0, 0, 1000000, 3000000);
  u.cache_creation_1h = 1000000;  // the 5m part is the rest: 2000000
  // Reads cost 1, two million five-minute writes 4 and one million one-hour writes 3, so 8 in all;
  // by the factors the writes would cost 12.5 and 20 per million. The name "m-1" finds the entry
  // "m".
  EXPECT_NEAR(*CostUSD(table, "m-1", u), 1 + 2 * 2 + 3, 1e-9);
}

TEST(UnpricedModelsTest, EachModelWithoutAPriceIsReportedOnce) {
  config::PriceTable table;
  table.models["claude-opus-4-5"] = config::ModelPrice{5, 25};
  table.families = {"claude-opus"};
  UnpricedModels unpriced;
  // Order matters, since the object remembers names between calls: the second "my-local-model" is
  // false because of the first. "claude-opus-5-6" is false at once because its family gives it a
  // price.
  const std::pair<const char*, bool> calls[] = {
      {"my-local-model", true},   {"my-local-model", false}, {"claude-opus-5-6", false},
      {"claude-opus-4-5", false}, {"gpt-5", true},           {"gpt-5", false},
  };
  for (const auto& [model, first] : calls)
    EXPECT_EQ(unpriced.FirstUnpriced(table, model), first) << model;
}

TEST(UnpricedModelsTest, AFamilyPriceCostsAnUnlistedModel) {
  config::PriceTable table;
  table.models["claude-opus-4-5"] = config::ModelPrice{5, 25};
  table.families = {"claude-opus"};
  TokenUsage u;
  u.input = 1'000'000;
  auto cost = CostUSD(table, "claude-opus-5-6", u);
  ASSERT_TRUE(cost.has_value());
  // One million input tokens at the 5 per million of the family's only listed model.
  EXPECT_NEAR(*cost, 5, 1e-9);
  EXPECT_TRUE(table.IsEstimate("claude-opus-5-6"));
}

}  // namespace
}  // namespace tapwise::model
