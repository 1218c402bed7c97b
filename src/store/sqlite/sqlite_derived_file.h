// Files of derived data beside the history (the full-text index, the facts): each is written
// by a thread of its own on a connection of its own, where the history is attached read-only
// as `history`, and is made anew from the history's rows whenever it is missing or cannot be
// read.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/sqlite/sqlite_connection.h"

namespace tapwise::store::sqlite {

struct DerivedFile {
  std::string path;
  std::string_view settings;  // PRAGMAs run on every opening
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

}  // namespace tapwise::store::sqlite
