/*
 * Opens a SQLite file of derived data in two attempts. If creating, configuring or preparing it
 * fails, the file is deleted and the same steps run once more, and a second failure goes to the
 * caller. Then the history is attached to the connection; a failure there is returned and leaves
 * the derived file in place.
 */
#include "store/sqlite/sqlite_derived_file.h"

#include <unistd.h>

#include "base/logger.h"
#include "store/sqlite/sqlite_pool.h"
#include "store/sqlite/sqlite_search_sql.h"

namespace tapwise::store::sqlite {
namespace {

base::Result<std::unique_ptr<Connection>> OpenFile(const DerivedFile& file) {
  // Comes before the open because SQLite would otherwise create the file with the process's
  // default permissions; the -wal and -shm files take theirs from the main file.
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
  // A failed unlink, as for a file that does not exist, is ignored. The -wal must go too, or its
  // old pages could be taken for those of the new file.
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

std::string DerivedFileSettings(std::string_view secure_delete) {
  // auto_vacuum stands before journal_mode because switching a new file to WAL writes its first
  // page, which fixes the vacuum mode. The negative cache_size counts KiB, so 16 MiB; the log
  // limit is 64 MiB.
  return "PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL; PRAGMA secure_delete = " +
         std::string(secure_delete) +
         "; PRAGMA temp_store = MEMORY; PRAGMA cache_size = -16384; "
         "PRAGMA journal_size_limit = 67108864;";
}

base::Result<int64_t> ReadOneInt(Connection& conn, const std::string& sql) {
  auto column = conn.Int64Column(sql);
  if (!column) return std::unexpected(column.error());
  return column->empty() ? int64_t{0} : column->front();
}

base::Result<FileLayout> ReadFileLayout(Connection& conn) {
  auto version = ReadOneInt(conn, "PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  // user_version is 0 in a new file as well, so the table count is what tells a new file from one
  // whose version was never set.
  auto tables = ReadOneInt(conn, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table'");
  if (!tables) return std::unexpected(tables.error());
  return FileLayout{*version, *tables == 0};
}

base::Status InImmediateTransaction(Connection& conn, const std::function<base::Status()>& body) {
  // Takes the write lock at once, so that `body` cannot fail later on turning a read into a write.
  // BEGIN does not nest: `body` must not open a transaction itself.
  if (auto st = conn.Exec("BEGIN IMMEDIATE"); !st) return st;
  base::Status st = body();
  if (st) st = conn.Exec("COMMIT");
  // A COMMIT that fails as busy leaves the transaction open, so it is rolled back too; the
  // rollback's own result is dropped to keep the first error.
  if (!st) (void)conn.Exec("ROLLBACK");
  return st;
}

base::Result<std::unique_ptr<Connection>> OpenDerivedFile(const DerivedFile& file,
                                                          const std::string& history_path) {
  const std::string failed(file.failed);
  auto conn = OpenFile(file);
  if (!conn) {
    base::Logger::Standard().Log("⚠️ " + std::string(file.what) + " " + file.path +
                                 " cannot be read (" + conn.error().message() +
                                 "); it is made anew and " + std::string(file.rebuilt));
    // The failed OpenFile has already destroyed its connection, so this code holds no handle on
    // the files being deleted.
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
