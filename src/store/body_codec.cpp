/*
 * Cuts a request body down to the bytes between the start and end it shares with one earlier body,
 * and puts such a body back together. ChooseStoredForm measures each candidate with SharedEnds;
 * the tail it returns is a view, so the body must outlive the result. RebuildBody works the other
 * way, from the whole body at the chain's end back to the row, rearranging views with Slice and
 * copying bytes only once the last layout is known.
 */
#include "store/body_codec.h"

#include "base/shared_prefix.h"

namespace tapwise::store {
namespace {

// UTF-8 bytes after a character's first look like 10xxxxxx: in "é" (C3 A9), A9 masks to 80 and C3
// to C0.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The bytes of `body` it shares with `earlier` at its start and end, the two apart and both
// cut on character boundaries.
std::pair<size_t, size_t> SharedEnds(std::string_view body, std::string_view earlier) {
  size_t prefix = base::SharedPrefixLength(body, earlier);
  while (prefix > 0 && prefix < body.size() && IsContinuation(body[prefix])) --prefix;
  // Measured only past the prefix, so the two never count a byte twice: "aaa" after "aa" gives
  // prefix 2 and suffix 0, not 2 and 2.
  size_t suffix = base::SharedSuffixLength(body.substr(prefix), earlier.substr(prefix));
  while (suffix > 0 && IsContinuation(body[body.size() - suffix])) --suffix;
  return {prefix, suffix};
}

// The bytes from `offset` on, `length` of them, of a text held as consecutive parts.
std::vector<std::string_view> Slice(const std::vector<std::string_view>& parts, size_t offset,
                                    size_t length) {
  std::vector<std::string_view> out;
  for (std::string_view part : parts) {
    if (length == 0) break;
    if (offset >= part.size()) {
      offset -= part.size();
      continue;
    }
    // substr stops at the part's end, so a range may span parts: offset 2, length 2 of "abc", "de"
    // gives "c", then "d".
    std::string_view piece = part.substr(offset, length);
    out.push_back(piece);
    length -= piece.size();
    offset = 0;
  }
  return out;
}

}  // namespace

StoredBody ChooseStoredForm(std::string_view body, std::span<const EarlierBody> earlier) {
  StoredBody whole{.tail = body};
  const EarlierBody* best = nullptr;
  std::pair<size_t, size_t> best_ends{0, 0};
  for (const EarlierBody& e : earlier) {
    if (!e.bytes) continue;
    auto ends = SharedEnds(body, *e.bytes);
    const size_t shared = ends.first + ends.second;
    const size_t best_shared = best_ends.first + best_ends.second;
    // Of two that share as much, the one with the shorter chain.
    if (shared > best_shared ||
        (best != nullptr && shared == best_shared && e.pieces < best->pieces)) {
      best = &e;
      best_ends = ends;
    }
  }
  const auto [prefix, suffix] = best_ends;
  // Exactly half is enough: 4 shared of 8 bytes passes. With nothing shared, best stays null, also
  // for an empty body.
  if (best == nullptr || (prefix + suffix) * 2 < body.size() || best->pieces >= kMaxBodyPieces) {
    return whole;
  }
  return StoredBody{.base = best->id,
                    .prefix = static_cast<int64_t>(prefix),
                    .suffix = static_cast<int64_t>(suffix),
                    .tail = body.substr(prefix, body.size() - prefix - suffix),
                    .pieces = best->pieces + 1};
}

base::Result<std::string> RebuildBody(const StoredPiece& row, std::span<const StoredPiece> chain) {
  if (!row.base) return row.tail;
  size_t whole = 0;
  while (whole < chain.size() && chain[whole].base) ++whole;
  // Also true for an empty chain, where both are 0.
  if (whole == chain.size()) {
    return base::Fail("failed to rebuild body: the body of " + *row.base +
                      " does not lead to a whole body on file");
  }
  // Each body as views of the tails it is made of, from the whole one back to the row's.
  std::vector<std::string_view> parts{chain[whole].tail};
  size_t size = chain[whole].tail.size();
  // With whole at 2, i runs 2, 1, 0: chain[1], chain[0], then the row itself.
  for (size_t i = whole + 1; i-- > 0;) {
    const StoredPiece& piece = i == 0 ? row : chain[i - 1];
    // Signs are checked before the casts, which would turn a negative length into a huge one; the
    // sum check keeps size - suffix below from wrapping.
    if (piece.prefix < 0 || piece.suffix < 0 ||
        static_cast<size_t>(piece.prefix) + static_cast<size_t>(piece.suffix) > size) {
      return base::Fail("failed to rebuild body: a shared prefix of " +
                        std::to_string(piece.prefix) + " and suffix of " +
                        std::to_string(piece.suffix) + " bytes is more than its body's " +
                        std::to_string(size));
    }
    const auto prefix = static_cast<size_t>(piece.prefix);
    const auto suffix = static_cast<size_t>(piece.suffix);
    std::vector<std::string_view> next = Slice(parts, 0, prefix);
    next.push_back(piece.tail);
    for (std::string_view end : Slice(parts, size - suffix, suffix)) next.push_back(end);
    parts = std::move(next);
    size = prefix + piece.tail.size() + suffix;
  }
  std::string body;
  body.reserve(size);
  for (std::string_view part : parts) body.append(part);
  return body;
}

base::Result<std::string> RebuildBody(const StoredPiece& row, const ChainReader& read_chain) {
  // A whole row returns without calling read_chain.
  if (!row.base) return row.tail;
  auto chain = read_chain(*row.base);
  if (!chain) return base::Fail(chain.error(), "failed to rebuild body");
  return RebuildBody(row, *chain);
}

}  // namespace tapwise::store
