// The versions of the history's schema, numbered alike in both stores. Each version only
// adds to the one before (tables, columns, indexes), so a newer program opens an older
// history by running the steps it lacks; an older program refuses a newer history.
//
//   1  the requests table and its indexes
//   2  user_name and instance on every record, and an index for listing by user
#pragma once

#include <cstdint>
#include <string>

namespace tapwise::store {

inline constexpr int64_t kSchemaVersion = 2;

// "database schema version 5 is newer than this Tapwise knows (2); upgrade Tapwise to use
// this database"
inline std::string NewerSchemaMessage(int64_t found) {
  return "database schema version " + std::to_string(found) +
         " is newer than this Tapwise knows (" + std::to_string(kSchemaVersion) +
         "); upgrade Tapwise to use this database";
}

}  // namespace tapwise::store
