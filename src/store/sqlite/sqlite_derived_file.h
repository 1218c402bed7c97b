// Files of derived data beside the history (the full-text index, the facts): each is written
// by a thread of its own on a connection of its own, where the history is attached read-only
// as `history`, and is made anew from the history's rows whenever it is missing or cannot be
// read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/sqlite/sqlite_connection.h"

namespace tapwise::store::sqlite {

struct DerivedFile {
  std::string path;
  std::string settings;  // PRAGMAs run on every opening (DerivedFileSettings)
  // Brings the file's tables to their layout (creating them in a new file); a failure makes
  // the file anew.
  std::function<base::Status(Connection&)> prepare;
  std::string_view what;     // "The search index", in the log line of a file made anew
  std::string_view rebuilt;  // "built from the stored requests"
  std::string_view failed;   // "failed to open the search index", the context of an error
};

// Opens the file, readable by its owner only, with the history at `history_path` attached.
// A file that cannot be opened, read or prepared is deleted and made anew (logged).
base::Result<std::unique_ptr<Connection>> OpenDerivedFile(const DerivedFile& file,
                                                          const std::string& history_path);

// Deletes the file at `path` with its log files.
void RemoveDatabaseFiles(const std::string& path);

// The PRAGMAs of a derived file's writer: a new file in incremental auto-vacuum (the pragma
// changes nothing in a file that has tables already), so that freed pages can be handed
// back; WAL; deleted content zeroed as `secure_delete` says; sorts in memory; a log that
// shrinks after a burst.
std::string DerivedFileSettings(std::string_view secure_delete);

// What a file's PRAGMA user_version says of its layout, and whether it has no tables yet.
struct FileLayout {
  int64_t version = 0;
  bool empty = true;
};
base::Result<FileLayout> ReadFileLayout(Connection& conn);

// The one number a query answers (0 for no row).
base::Result<int64_t> ReadOneInt(Connection& conn, const std::string& sql);

// Runs `body` in an IMMEDIATE transaction: committed when it succeeds, rolled back when it
// (or the commit) fails.
base::Status InImmediateTransaction(Connection& conn, const std::function<base::Status()>& body);

}  // namespace tapwise::store::sqlite
