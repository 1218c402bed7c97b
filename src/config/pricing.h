// Model prices as data: the shipped prices file (pricing.yaml) and the overrides under
// `pricing:` in config.yaml, merged into one table looked up by the longest listed prefix of
// a model name.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tapwise::config {

// Prices in USD per million tokens. A missing cache price follows from the input price:
// reads 0.1x, five-minute writes 1.25x, one-hour writes 2x.
struct ModelPrice {
  double input = 0;
  double output = 0;
  std::optional<double> cache_read;  // "cache_read" (OpenAI: "cached_input")
  std::optional<double> cache_write_5m;
  std::optional<double> cache_write_1h;
  // A request whose input (all kinds together) exceeds long_context_above tokens pays
  // long_input / long_output instead, and cache prices scaled from long_input.
  std::optional<int64_t> long_context_above;
  double long_input = 0;
  double long_output = 0;
};

struct PriceTable {
  std::string as_of;                         // the date the figures were taken
  std::map<std::string, ModelPrice> models;  // by model-name prefix
  // Family prefixes ("claude-opus"): a model that no entry names is priced at the newest
  // listed member of its family (the entry under the family prefix with the highest version
  // numbers, "claude-opus-4-5" before "claude-opus-4-1"), as an estimate.
  std::vector<std::string> families;

  // The entry whose key is the longest prefix of `model`; else the newest member of the
  // longest family prefix of `model`; nullptr when neither is.
  const ModelPrice* Find(std::string_view model) const;
  // Whether Find prices `model` through its family rather than an entry of its own.
  bool IsEstimate(std::string_view model) const;
  // Entries of `overrides` replace those of the same prefix.
  void Merge(const PriceTable& overrides);
};

// Reads a prices file: {as_of: <date>, families: [<prefix>, ...], models: {<prefix>: {input,
// output, ...}}}. Fails with "failed to read prices: ..." naming the first entry that is not
// a valid price.
base::Result<PriceTable> ParsePriceFile(std::string_view yaml);
base::Result<PriceTable> LoadPriceFile(const std::string& path);

// The prices file at `path` with `overrides` laid over it. When the file cannot be read
// (or `path` is empty: no file was found), `warning` says why and the table holds the
// overrides alone.
PriceTable LoadPrices(const std::string& path, const std::map<std::string, ModelPrice>& overrides,
                      std::string* warning);

}  // namespace tapwise::config
