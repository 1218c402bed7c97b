// How a request body is stored: as the bytes it does not share with an earlier body, with
// that body's id and the lengths of the prefix and the suffix the two have in common; or
// whole. Each request of a client session repeats every earlier turn, and the client sends
// the conversation before its system prompt and tools, which repeat too: a session's bodies
// then cost about what is new in each. Pure functions, the same for both engines: the writer
// picks the stored form, a read puts the exact bytes back together from a row and the rows
// it builds on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tapwise::store {

// A body is stored whole when it would otherwise be the 33rd piece of its chain, so that a
// read puts a body together from at most this many rows.
inline constexpr int kMaxBodyPieces = 32;

// An earlier body that a new one may build on.
struct EarlierBody {
  std::string id;  // its row's request id
  std::shared_ptr<const std::string> bytes;
  int pieces = 1;  // the rows a read of it puts together (1 for a whole body)
};

// The stored form of a body: the first `prefix` and the last `suffix` bytes of the body of
// row `base` around `tail`. `base` is empty for a body stored whole in `tail`.
struct StoredBody {
  std::string base;
  int64_t prefix = 0;
  int64_t suffix = 0;
  std::string_view tail;  // a view into the body
  int pieces = 1;
};

// The stored form of `body` given the earlier bodies it may build on: after the one it
// shares the most bytes with (prefix and suffix together), when that is at least half of
// `body` and the chain stays within kMaxBodyPieces; whole otherwise (so a full chain starts
// again, rather than branching off an older row with a longer tail each time). Both cuts
// fall on UTF-8 character boundaries, so the tail of a text stays a text.
StoredBody ChooseStoredForm(std::string_view body, std::span<const EarlierBody> earlier);

// One stored row of a body's chain, as read back.
struct StoredPiece {
  std::string tail;
  std::optional<std::string> base;  // nullopt for a whole body
  int64_t prefix = 0;
  int64_t suffix = 0;
};

// Reads the stored rows a body builds on, from the row of the id given on, each followed by
// the one it builds on (kBodyChain); each engine reads them its own way.
using ChainReader = std::function<base::Result<std::vector<StoredPiece>>(std::string_view base)>;

// The body of the row `row`, put together from `chain`: the stored rows it builds on,
// row.base's first, each followed by the one it builds on, the last a whole body. Copies
// each byte once, however long the chain. Errors ("failed to rebuild body: ...") for a chain
// that does not hold the bytes: a missing row, lengths beyond the body they are cut from.
base::Result<std::string> RebuildBody(const StoredPiece& row, std::span<const StoredPiece> chain);
// The same, reading the chain with `read_chain` when the row builds on another.
base::Result<std::string> RebuildBody(const StoredPiece& row, const ChainReader& read_chain);

}  // namespace tapwise::store
