/*
 * Prices one answer by multiplying each kind of token with its price per million. CostUSD looks
 * the model up, picks the standard or the long tier, derives cache prices where needed from that
 * tier's input price, then sums. FirstUnpriced relies on the same lookup, so it reports just the
 * models CostUSD cannot price.
 */
#include "model/cost.h"

namespace tapwise::model {

std::optional<double> CostUSD(const config::PriceTable& prices, std::string_view model,
                              const TokenUsage& usage) {
  const config::ModelPrice* price = prices.Find(model);
  if (price == nullptr) return std::nullopt;
  // Strictly above the limit: 200000 tokens at a limit of 200000 stay standard. Beyond it the
  // whole usage takes the long prices, not just the excess.
  const bool long_context =
      price->long_context_above && usage.TotalInput() > *price->long_context_above;
  const double input = long_context ? price->long_input : price->input;
  const double output = long_context ? price->long_output : price->output;
  // A listed cache price belongs to the standard tier; the long tier scales from its input.
  auto cache = [&](const std::optional<double>& listed, double factor) {
    return listed && !long_context ? *listed : input * factor;
  };
  const double read = cache(price->cache_read, 0.1);
  const double write_5m = cache(price->cache_write_5m, 1.25);
  const double write_1h = cache(price->cache_write_1h, 2.0);

  int64_t written_5m = usage.cache_creation;
  int64_t written_1h = 0;
  // When only the one-hour part is known, the rest counts as five-minute: 3000000 written with
  // 1000000 for one hour leaves 2000000.
  if (usage.cache_creation_5m || usage.cache_creation_1h) {
    written_1h = usage.cache_creation_1h.value_or(0);
    written_5m = usage.cache_creation_5m.value_or(usage.cache_creation - written_1h);
  }
  const double per_million =
      static_cast<double>(usage.input) * input + static_cast<double>(usage.output) * output +
      static_cast<double>(usage.cache_read) * read + static_cast<double>(written_5m) * write_5m +
      static_cast<double>(written_1h) * write_1h;
  return per_million / 1e6;
}

bool UnpricedModels::FirstUnpriced(const config::PriceTable& prices, std::string_view model) {
  if (prices.Find(model) != nullptr) return false;
  std::lock_guard lock(mu_);
  // The insertion succeeds only for a new name, so test and mark are one step under the lock.
  return reported_.emplace(model).second;
}

}  // namespace tapwise::model
