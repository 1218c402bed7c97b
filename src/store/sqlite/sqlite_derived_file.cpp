#include "store/sqlite/sqlite_derived_file.h"

#include <unistd.h>

#include "base/logger.h"
#include "store/sqlite/sqlite_pool.h"
#include "store/sqlite/sqlite_search_sql.h"

namespace tapwise::store::sqlite {
namespace {

base::Result<std::unique_ptr<Connection>> OpenFile(const DerivedFile& file) {
  CreateOwnerOnlyFile(file.path);
  auto conn = Connection::Open(file.path, Connection::Mode::kReadWriteCreate);
  if (!conn) return std::unexpected(conn.error());
  if (auto st = (*conn)->Exec(file.settings); !st) return std::unexpected(st.error());
  if (file.prepare) {
    if (auto st = file.prepare(**conn); !st) return std::unexpected(st.error());
  }
  return conn;
}

}  // namespace

void RemoveDatabaseFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

base::Result<std::unique_ptr<Connection>> OpenDerivedFile(const DerivedFile& file,
                                                          const std::string& history_path) {
  const std::string failed(file.failed);
  auto conn = OpenFile(file);
  if (!conn) {
    base::Logger::Standard().Log("⚠️ " + std::string(file.what) + " " + file.path +
                                 " cannot be read (" + conn.error().message() +
                                 "); it is made anew and " + std::string(file.rebuilt));
    RemoveDatabaseFiles(file.path);
    conn = OpenFile(file);
    if (!conn) return base::Fail(conn.error(), failed);
  }
  auto attach = (*conn)->Prepare("ATTACH DATABASE ? AS " + std::string(kHistorySchemaName));
  if (!attach) return base::Fail(attach.error(), failed);
  if (auto st = attach->BindText(1, ReadOnlyURI(history_path)); !st) {
    return base::Fail(st.error(), failed);
  }
  if (auto st = attach->Run(); !st) return base::Fail(st.error(), failed);
  return conn;
}

}  // namespace tapwise::store::sqlite
