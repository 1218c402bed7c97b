#include "config/pricing.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/file.h"
#include "config/pricing_yaml.h"

namespace tapwise::config {
namespace {

base::Result<double> Price(const YAML::Node& node, std::string_view what) {
  if (!node.IsDefined()) return base::Fail(std::string(what) + " is missing");
  if (!node.IsScalar()) return base::Fail(std::string(what) + " is no number");
  const std::string& text = node.Scalar();
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a stale value would
  // reject a good number.
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text must be consumed, so "1x" fails; isfinite refuses "inf" and "nan", which strtod
  // accepts.
  if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(v) ||
      v < 0) {
    return base::Fail(std::string(what) + " is no price: " + text);
  }
  return v;
}

base::Status DecodeLongContext(const YAML::Node& node, ModelPrice* p) {
  if (!node.IsMap()) return base::Fail("long_context is no mapping");
  auto above = Price(node["above"], "long_context.above");
  if (!above) return std::unexpected(above.error());
  auto input = Price(node["input"], "long_context.input");
  if (!input) return std::unexpected(input.error());
  auto output = Price(node["output"], "long_context.output");
  if (!output) return std::unexpected(output.error());
  // Stored only after all three values have passed, so a failure leaves p as it was.
  p->long_context_above = static_cast<int64_t>(*above);
  p->long_input = *input;
  p->long_output = *output;
  return {};
}

base::Result<ModelPrice> DecodePrice(const YAML::Node& node) {
  if (!node.IsMap()) return base::Fail("no mapping");
  ModelPrice p;
  // Presence is tracked apart from the value because 0 is a valid price and also the default.
  bool have_input = false;
  bool have_output = false;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const std::string key = it->first.Scalar();
    const YAML::Node v = it->second;
    if (key == "long_context") {
      if (auto st = DecodeLongContext(v, &p); !st) return std::unexpected(st.error());
      continue;
    }
    auto value = Price(v, key);
    if (!value) return std::unexpected(value.error());
    if (key == "input") {
      p.input = *value;
      have_input = true;
    } else if (key == "output") {
      p.output = *value;
      have_output = true;
    } else if (key == "cache_read" || key == "cached_input") {
      p.cache_read = *value;
    } else if (key == "cache_write_5m") {
      p.cache_write_5m = *value;
    } else if (key == "cache_write_1h") {
      p.cache_write_1h = *value;
    } else {
      return base::Fail("unknown key " + key);
    }
  }
  if (!have_input || !have_output) return base::Fail("input and output are both required");
  return p;
}

// The entry whose key is the longest prefix of `model`.
const ModelPrice* LongestPrefix(const std::map<std::string, ModelPrice>& models,
                                std::string_view model) {
  const ModelPrice* best = nullptr;
  size_t best_length = 0;
  for (const auto& [prefix, price] : models) {
    if (model.starts_with(prefix) && (best == nullptr || prefix.size() > best_length)) {
      best = &price;
      best_length = prefix.size();
    }
  }
  return best;
}

// The version numbers of a family member's name after the family prefix: "-4-5" gives
// {4, 5}. A date ("-20250514") or a word ends the version.
std::vector<int64_t> VersionOf(std::string_view rest) {
  std::vector<int64_t> version;
  while (rest.size() > 1 && rest[0] == '-') {
    rest.remove_prefix(1);
    const size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
    if (digits == 0 || digits > 4) break;
    version.push_back(std::stoll(std::string(rest.substr(0, digits))));
    rest.remove_prefix(digits);
  }
  return version;
}

// The family prefixes of a prices file: a list of non-empty texts.
base::Status DecodeFamilies(const YAML::Node& node, std::vector<std::string>* out) {
  if (!node || node.IsNull()) return {};
  if (!node.IsSequence()) return base::Fail("families are no list of model-name prefixes");
  for (const YAML::Node& item : node) {
    if (!item.IsScalar() || item.Scalar().empty()) {
      return base::Fail("a family is empty or no text");
    }
    out->push_back(item.Scalar());
  }
  return {};
}

}  // namespace

base::Status DecodePriceEntries(const YAML::Node& node, std::map<std::string, ModelPrice>* out) {
  if (node.IsNull()) return {};
  if (!node.IsMap()) return base::Fail("prices are no mapping of model to price");
  // Filled first and copied to out only after the last entry has passed, which keeps a bad entry
  // from leaving half a table behind.
  std::map<std::string, ModelPrice> decoded;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (!it->first.IsScalar() || it->first.Scalar().empty()) {
      return base::Fail("a model prefix is empty or no text");
    }
    const std::string& model = it->first.Scalar();
    const YAML::Node value = it->second;
    auto price = DecodePrice(value);
    if (!price) return base::Fail(price.error(), model);
    decoded[model] = *price;
  }
  for (auto& [model, price] : decoded) (*out)[model] = price;
  return {};
}

const ModelPrice* PriceTable::Find(std::string_view model) const {
  if (const ModelPrice* listed = LongestPrefix(models, model)) return listed;
  std::string_view family;
  for (const std::string& f : families) {
    if (model.starts_with(f) && f.size() > family.size()) family = f;
  }
  if (family.empty()) return nullptr;
  const ModelPrice* newest = nullptr;
  std::vector<int64_t> newest_version;
  for (const auto& [prefix, price] : models) {
    if (!prefix.starts_with(family)) continue;
    std::vector<int64_t> version = VersionOf(std::string_view(prefix).substr(family.size()));
    if (newest == nullptr || version > newest_version) {
      newest = &price;
      newest_version = std::move(version);
    }
  }
  return newest;
}

bool PriceTable::IsEstimate(std::string_view model) const {
  return LongestPrefix(models, model) == nullptr && Find(model) != nullptr;
}

void PriceTable::Merge(const PriceTable& overrides) {
  // An entry is replaced whole, not field by field: an override without cache_read drops the one
  // read from the file.
  for (const auto& [prefix, price] : overrides.models) models[prefix] = price;
}

base::Result<PriceTable> ParsePriceFile(std::string_view yaml) {
  PriceTable table;
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    if (!root.IsMap()) return base::Fail("failed to read prices: the document is no mapping");
    if (const YAML::Node as_of = root["as_of"]; as_of && as_of.IsScalar()) {
      table.as_of = as_of.Scalar();
    }
    if (auto st = DecodePriceEntries(root["models"], &table.models); !st) {
      return base::Fail(st.error(), "failed to read prices");
    }
    if (auto st = DecodeFamilies(root["families"], &table.families); !st) {
      return base::Fail(st.error(), "failed to read prices");
    }
  } catch (const std::exception& e) {
    return base::Fail(std::string("failed to read prices: yaml: ") + e.what());
  }
  return table;
}

base::Result<PriceTable> LoadPriceFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error(), "failed to read prices");
  return ParsePriceFile(*text);
}

PriceTable LoadPrices(const std::string& path, const std::map<std::string, ModelPrice>& overrides,
                      std::string* warning) {
  PriceTable table;
  if (path.empty()) {
    *warning = "no pricing.yaml found";
  } else if (auto file = LoadPriceFile(path); file) {
    table = std::move(*file);
  } else {
    *warning = file.error().message();
  }
  PriceTable extra;
  extra.models = overrides;
  table.Merge(extra);
  return table;
}

}  // namespace tapwise::config
