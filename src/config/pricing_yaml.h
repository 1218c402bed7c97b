// Decoding of price entries from YAML nodes, shared by the prices file and config.yaml.
#pragma once

#include <yaml-cpp/yaml.h>

#include <map>
#include <string>

#include "base/error.h"
#include "config/pricing.h"

namespace tapwise::config {

// Every entry of a mapping from model prefix to price; the first invalid one fails the
// whole mapping and nothing is added. Throws what yaml-cpp throws.
base::Status DecodePriceEntries(const YAML::Node& node, std::map<std::string, ModelPrice>* out);

}  // namespace tapwise::config
