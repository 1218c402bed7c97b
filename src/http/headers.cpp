/*
 * Stores header values under one canonical spelling. Each lookup and change sends its name through
 * CanonicalHeaderKey first, so "content-type" and "Content-Type" meet in the same entry.
 */
#include "http/headers.h"

namespace tapwise::http {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // One bad character leaves the whole name as it is, so such names still differ by letter case.
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  // True at the start and right after a "-": "x-API-key" becomes "X-Api-Key".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = (c == '-');
  }
  return out;
}

void Headers::Add(std::string_view name, std::string value) {
  map_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Headers::Set(std::string_view name, std::string value) {
  // Replaces all earlier values, where Add appends to them.
  map_[CanonicalHeaderKey(name)] = {std::move(value)};
}

void Headers::Del(std::string_view name) { map_.erase(CanonicalHeaderKey(name)); }

bool Headers::Has(std::string_view name) const { return map_.count(CanonicalHeaderKey(name)) > 0; }

std::string Headers::Get(std::string_view name) const {
  const auto* values = Values(name);
  // The list can exist and be empty, as map() lets callers edit it, so both cases are tested.
  return values && !values->empty() ? values->front() : std::string();
}

const std::vector<std::string>* Headers::Values(std::string_view name) const {
  auto it = map_.find(CanonicalHeaderKey(name));
  // The pointer leads into the map and is valid only until that entry is erased.
  return it == map_.end() ? nullptr : &it->second;
}

}  // namespace tapwise::http
