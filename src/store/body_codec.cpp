#include "store/body_codec.h"

#include <vector>

#include "base/shared_prefix.h"

namespace tapwise::store {
namespace {

// Steps back to the start of the UTF-8 character that holds byte `n`, if it is inside one.
size_t CharBoundaryAtOrBefore(std::string_view text, size_t n) {
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

StoredBody ChooseStoredForm(std::string_view body, std::span<const EarlierBody> earlier) {
  StoredBody whole{.tail = body};
  const EarlierBody* best = nullptr;
  size_t best_shared = 0;
  for (const EarlierBody& e : earlier) {
    if (!e.bytes) continue;
    size_t shared = base::SharedPrefixLength(body, *e.bytes);
    if (shared > best_shared) {
      best = &e;
      best_shared = shared;
    }
  }
  best_shared = CharBoundaryAtOrBefore(body, best_shared);
  if (best == nullptr || best_shared == 0 || best_shared * 2 < body.size() ||
      best->pieces >= kMaxBodyPieces) {
    return whole;
  }
  return StoredBody{.base = best->id,
                    .shared = static_cast<int64_t>(best_shared),
                    .tail = body.substr(best_shared),
                    .pieces = best->pieces + 1};
}

base::Result<std::string> RebuildBody(std::string_view base, int64_t shared, std::string_view tail,
                                      std::span<const StoredPiece> chain) {
  if (base.empty()) return std::string(tail);
  // From the whole body at the chain's end back to the row asked for: each keeps the prefix
  // its row shares and adds its own tail.
  std::vector<std::pair<int64_t, std::string_view>> steps{{shared, tail}};
  size_t i = 0;
  for (; i < chain.size() && chain[i].base; ++i) steps.emplace_back(chain[i].shared, chain[i].tail);
  if (i == chain.size()) {
    return base::Fail("failed to rebuild body: the body of " + std::string(base) +
                      " does not lead to a whole body on file");
  }
  std::string body(chain[i].tail);
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    if (step->first < 0 || static_cast<size_t>(step->first) > body.size()) {
      return base::Fail("failed to rebuild body: a shared prefix of " +
                        std::to_string(step->first) + " bytes is longer than its body");
    }
    body.resize(static_cast<size_t>(step->first));
    body.append(step->second);
  }
  return body;
}

base::Result<std::string> RebuildBody(std::string_view base, int64_t shared, std::string_view tail,
                                      const ChainReader& read_chain) {
  if (base.empty()) return std::string(tail);
  auto chain = read_chain(base);
  if (!chain) return base::Fail(chain.error(), "failed to rebuild body");
  return RebuildBody(base, shared, tail, *chain);
}

}  // namespace tapwise::store
