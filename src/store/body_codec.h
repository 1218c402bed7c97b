// How a request body is stored: as the longest byte prefix it shares with an earlier body
// (that body's id and the prefix's length) plus the bytes after it, or whole. Each request
// of a client session repeats every earlier turn, so a session's bodies then cost about what
// is new in each. Pure functions, the same for both engines: the writer picks the stored
// form, a read puts the exact bytes back together from a row and the rows it builds on.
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

// A body is stored whole when it would otherwise be the 32nd piece of its chain, so that a
// read puts a body together from at most this many rows.
inline constexpr int kMaxBodyPieces = 32;

// An earlier body that a new one may start with.
struct EarlierBody {
  std::string id;  // its row's request id
  std::shared_ptr<const std::string> bytes;
  int pieces = 1;  // the rows a read of it puts together (1 for a whole body)
};

// The stored form of a body. `base` is empty for a body stored whole in `tail`.
struct StoredBody {
  std::string base;  // the id of the row whose body's first `shared` bytes begin this one
  int64_t shared = 0;
  std::string_view tail;  // the bytes after those (a view into the body)
  int pieces = 1;
};

// The stored form of `body` given the earlier bodies it may build on: after the one it
// shares the longest prefix with, when that is at least half of `body` and the chain stays
// within kMaxBodyPieces; whole otherwise (so a chain that is full starts again, rather than
// branching off an older row with a longer tail each time). The prefix ends on a UTF-8 character
// boundary, so the tail of a text stays a text.
StoredBody ChooseStoredForm(std::string_view body, std::span<const EarlierBody> earlier);

// One stored row of a body's chain, as read back.
struct StoredPiece {
  std::string tail;
  std::optional<std::string> base;  // nullopt for a whole body
  int64_t shared = 0;
};

// Reads the stored rows a body builds on, from the row of the id given on, each followed by
// the one it builds on (kBodyChain); each engine reads them its own way.
using ChainReader = std::function<base::Result<std::vector<StoredPiece>>(std::string_view base)>;

// The body of a row stored as (`base`, `shared`, `tail`), put together from `chain`: the
// stored rows it builds on, `base` first, each followed by the one it builds on, the last a
// whole body. Errors ("failed to rebuild body: ...") for a chain that does not hold the
// bytes: a missing or wrong row, a prefix longer than the body it is taken from.
base::Result<std::string> RebuildBody(std::string_view base, int64_t shared, std::string_view tail,
                                      std::span<const StoredPiece> chain);

// The same, reading the chain with `read_chain` when the row builds on another.
base::Result<std::string> RebuildBody(std::string_view base, int64_t shared, std::string_view tail,
                                      const ChainReader& read_chain);

}  // namespace tapwise::store
