// A read transaction held for a scope, on either engine's connection: every statement of a
// listing (its count and its rows, a session's requests and their Agent calls) sees one state
// of the history. The scope's end rolls it back, whatever path leaves it.
#pragma once

#include <string_view>
#include <utility>

#include "base/error.h"

namespace tapwise::store {

template <class Connection>
class ReadSnapshot {
 public:
  // Begins one with `begin` (the engine's text: "BEGIN", or PostgreSQL's read-only
  // repeatable-read BEGIN); the statement's error otherwise.
  static base::Result<ReadSnapshot> Begin(Connection& conn, std::string_view begin = "BEGIN") {
    if (auto st = conn.Exec(begin); !st) return std::unexpected(st.error());
    return ReadSnapshot(conn);
  }
  // Takes over a transaction the caller began on `conn`.
  static ReadSnapshot Adopt(Connection& conn) { return ReadSnapshot(conn); }

  ReadSnapshot(ReadSnapshot&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(ReadSnapshot&&) = delete;
  ~ReadSnapshot() {
    if (conn_ != nullptr) (void)conn_->Exec("ROLLBACK");
  }

 private:
  explicit ReadSnapshot(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

}  // namespace tapwise::store
