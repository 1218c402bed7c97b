// Header tables: canonical header name ("Content-Type") to its list of values, in byte
// order of the canonical names.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tapwise::http {

// Upper case at the start and after each "-", lower case elsewhere. Names holding a blank
// or a character that is no header token are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class Headers {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // Name lookups canonicalise the name first, so they ignore letter case.
  void Add(std::string_view name, std::string value);
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  // First value, or "" when absent.
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;

  const Map& map() const { return map_; }
  Map& map() { return map_; }
  bool empty() const { return map_.empty(); }

 private:
  Map map_;
};

}  // namespace tapwise::http
