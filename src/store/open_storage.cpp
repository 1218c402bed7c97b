/*
 * Picks the engine from the configuration: an empty DatabaseURL means SQLite at DBPath, anything
 * else must be PostgreSQL. The caller gets the store with a line describing it, or an error.
 */
#include "store/open_storage.h"

#include "config/database_url.h"
#include "store/postgres/postgres_storage_service.h"
#include "store/sqlite/sqlite_storage_service.h"

namespace tapwise::store {

base::Result<OpenedStorage> OpenStorage(const config::StorageConfig& config,
                                        std::shared_ptr<const config::PriceTable> prices) {
  if (config.DatabaseURL.empty()) {
    auto store = NewSQLiteStorageService(config, std::move(prices));
    if (!store) return base::Fail(store.error(), "SQLite storage");
    return OpenedStorage{std::move(*store), "SQLite database " + config.DBPath};
  }
  // Taken before the check because the refusal quotes it too.
  const std::string shown = config::RedactDatabaseURL(config.DatabaseURL);
  if (!config::IsPostgresURL(config.DatabaseURL)) {
    return base::Fail("DATABASE_URL must be a postgres:// or postgresql:// URL, not " + shown);
  }
  auto store = NewPostgresStorageService(config, std::move(prices));
  if (!store) return base::Fail(store.error(), "PostgreSQL storage");
  return OpenedStorage{std::move(*store), "PostgreSQL " + shown};
}

}  // namespace tapwise::store
