// The cost of one answer's token usage at a price table's prices.
#pragma once

#include <optional>
#include <string_view>

#include "config/pricing.h"
#include "model/answer_facts.h"

namespace tapwise::model {

// USD for `usage` of `model`; nullopt when no entry of the table matches the model (an
// unknown cost, never 0). Cache writes without a lifetime split count as five-minute ones.
std::optional<double> CostUSD(const config::PriceTable& prices, std::string_view model,
                              const TokenUsage& usage);

}  // namespace tapwise::model
