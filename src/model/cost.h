// The cost of one answer's token usage at a price table's prices.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/pricing.h"
#include "model/answer_facts.h"

namespace tapwise::model {

// USD for `usage` of `model`; nullopt when no entry of the table matches the model (an
// unknown cost, never 0). Cache writes without a lifetime split count as five-minute ones.
std::optional<double> CostUSD(const config::PriceTable& prices, std::string_view model,
                              const TokenUsage& usage);

// The model names already reported as having no price, so that each is reported once.
// Safe to use from many threads.
class UnpricedModels {
 public:
  // True the first time `model` is asked about while `prices` have no price for it.
  bool FirstUnpriced(const config::PriceTable& prices, std::string_view model);

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> reported_;
};

}  // namespace tapwise::model
