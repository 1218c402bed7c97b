// The one runner of both engines' schema versions. Each engine lists its steps (versions 1,
// 2, ... without gaps, never edited once released) and says how a step's transaction is
// opened, how its version is read and recorded, and how a newer schema is refused; the
// order, the checks and the errors are the same on both.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tapwise::store {

struct Migration {
  int version;           // the version a database has after this step
  std::string_view sql;  // one or more statements
};

// The refusal of a database newer than this program: where it is, and the setting that
// points at another.
inline std::string NewerSchema(std::string_view where, int64_t found, int64_t latest,
                               std::string_view setting) {
  return "the database at " + std::string(where) + " has schema version " + std::to_string(found) +
         ", newer than version " + std::to_string(latest) +
         " that this program knows; use the newer program or another " + std::string(setting);
}

// Brings the database to version `target` with the missing steps of `known`, each in a
// transaction of its own that also records its version, so that a database is always at one
// exact version. The version is read again inside each transaction: a process that started
// at the same moment may have taken the step meanwhile. A database newer than the last of
// `known` is left unchanged and refused with engine.Newer(found, latest).
//
// Engine: base::Result<int64_t> Version(); base::Status Begin(), Apply(const Migration&),
// Commit(); void Rollback(); std::string Newer(int64_t found, int64_t latest).
template <class Engine>
base::Status RunMigrations(Engine& engine, std::span<const Migration> known, int64_t target) {
  const int64_t latest = known.empty() ? 0 : known.back().version;
  auto version = engine.Version();
  if (!version) return std::unexpected(version.error());
  if (*version > latest) return base::Fail(engine.Newer(*version, latest));
  for (const Migration& m : known) {
    if (m.version <= *version || m.version > target) continue;
    base::Status st = engine.Begin();
    auto current = st ? engine.Version() : base::Result<int64_t>(std::unexpected(st.error()));
    st = current ? base::Status() : std::unexpected(current.error());
    if (st && *current < m.version) st = engine.Apply(m);
    if (st) st = engine.Commit();
    if (!st) {
      engine.Rollback();
      return base::Fail(st.error(), "migration to schema version " + std::to_string(m.version));
    }
  }
  return {};
}

}  // namespace tapwise::store
