// Chooses the request store from the configuration: the PostgreSQL server named by
// DatabaseURL (team mode), or else the SQLite file at DBPath.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "config/pricing.h"
#include "store/storage_service.h"

namespace tapwise::store {

struct OpenedStorage {
  std::unique_ptr<StorageService> store;
  // For the start-up log: "SQLite database requests.db" or "PostgreSQL postgres://u:***@h/db".
  std::string description;
};

// Errors: a DatabaseURL that is not a postgres:// URL, and those of the store's New...
// function. No message holds the URL's password.
// `prices` are the SQLite store's for the costs of its request facts.
base::Result<OpenedStorage> OpenStorage(const config::StorageConfig& config,
                                        std::shared_ptr<const config::PriceTable> prices = nullptr);

}  // namespace tapwise::store
