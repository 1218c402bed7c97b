// The two engines the store runs on, as one test parameter: each opens a fresh, empty
// history and runs raw SQL on it, so one table of cases checks that both give the same
// answers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/config.h"
#include "store/open_storage.h"
#include "store/postgres/postgres_connection.h"
#include "store/postgres/postgres_schema.h"
#include "store/sqlite/sqlite_connection.h"
#include "store/sqlite/sqlite_facts_file.h"
#include "store/sqlite/sqlite_schema.h"
#include "store/storage_service.h"
#include "support/postgres_server.h"
#include "support/process.h"

namespace tapwise::store {

enum class Backend { kSQLite, kPostgres };

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kSQLite ? "SQLite" : "PostgreSQL";
}

// A fresh history of one engine. The configuration points at it (DBPath or DatabaseURL).
class BackendHistory {
 public:
  explicit BackendHistory(Backend backend) : backend_(backend) {
    config_.User = "alice@laptop";
    config_.Instance = "laptop:3001";
    if (backend == Backend::kSQLite) {
      config_.DBPath = dir_.path() + "/requests.db";
    } else if (auto* server = testing::PostgresServer::Shared()) {
      config_.DatabaseURL = server->CreateDatabase();
    }
  }

  Backend backend() const { return backend_; }
  config::StorageConfig& config() { return config_; }

  // Brings the empty history to the given schema version only, as an older Tapwise left it.
  void MigrateTo(int64_t version) {
    if (backend_ == Backend::kSQLite) {
      auto conn =
          sqlite::Connection::Open(config_.DBPath, sqlite::Connection::Mode::kReadWriteCreate);
      ASSERT_TRUE(conn.has_value()) << conn.error().message();
      auto st = sqlite::MigrateSchema(**conn, config_.DBPath, sqlite::Migrations().first(version));
      ASSERT_TRUE(st.has_value()) << st.error().message();
    } else {
      auto conn = postgres::Connection::Open(config_.DatabaseURL);
      ASSERT_TRUE(conn.has_value()) << conn.error().message();
      auto st = postgres::MigrateSchema(**conn, config_.DatabaseURL, version);
      ASSERT_TRUE(st.has_value()) << st.error().message();
    }
  }

  // Runs SQL outside the store, as another program would.
  void Exec(const std::string& sql) {
    if (backend_ == Backend::kPostgres) {
      Query(sql);
      return;
    }
    auto conn = sqlite::Connection::Open(config_.DBPath, sqlite::Connection::Mode::kReadWrite);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    AttachFacts(**conn);
    auto st = (*conn)->Exec(sql);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  // One value of a query, as text.
  std::string Query(const std::string& sql) {
    if (backend_ == Backend::kPostgres) {
      std::string out = testing::PostgresServer::Shared()->Query(
          testing::PostgresServer::DatabaseOf(config_.DatabaseURL), sql);
      while (!out.empty() && out.back() == '\n') out.pop_back();
      return out;
    }
    auto conn = sqlite::Connection::Open(config_.DBPath, sqlite::Connection::Mode::kReadWrite);
    if (!conn) return "error: " + conn.error().message();
    AttachFacts(**conn);
    auto stmt = (*conn)->Prepare(sql);
    if (!stmt) return "error: " + stmt.error().message();
    auto row = stmt->Step();
    if (!row || !*row) return "";
    return std::string(stmt->Text(0).value_or(""));
  }

 private:
  // The facts are found in their own file, as the store's connections find them.
  void AttachFacts(sqlite::Connection& conn) {
    const std::string facts = sqlite::FactsFilePath(config_.DBPath);
    if (std::filesystem::exists(facts)) (void)conn.Exec("ATTACH DATABASE '" + facts + "' AS facts");
  }

  Backend backend_;
  testing::TempDir dir_;
  config::StorageConfig config_;
};

// The store of `history` with claude-haiku-4-5 priced at $1 in and $5 out per million tokens;
// null (and a failure reported) when it does not open.
inline std::unique_ptr<StorageService> OpenPriced(BackendHistory& history) {
  auto prices = std::make_shared<config::PriceTable>();
  prices->models["claude-haiku-4-5"] = config::ModelPrice{.input = 1, .output = 5};
  auto opened = OpenStorage(history.config(), prices);
  EXPECT_TRUE(opened.has_value()) << opened.error().message();
  return opened ? std::move(opened->store) : nullptr;
}

}  // namespace tapwise::store
