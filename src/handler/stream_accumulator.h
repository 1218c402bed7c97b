// Gathers what a relayed event stream carries, to record it: the data lines as they came and
// the message they add up to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/anthropic.h"

namespace tapwise::handler {

// Not thread-safe: one per stream.
struct StreamAccumulator {
  std::vector<std::string> chunks;
  std::string text;
  std::string id;
  std::string model;
  std::string stopReason;
  std::optional<model::AnthropicUsage> usage;

  void Observe(std::string_view line);
  std::string ReassembledMessage() const;
};

}  // namespace tapwise::handler
