// What the row key that never goes back costs a record's insert on SQLite: the request
// insert as the writer runs it (its rowid taken past the highest ever given) beside the
// same insert with the rowid left to SQLite, in batches of 64 rows per commit, on a file
// that already holds `range(0)` rows. Each row is a small record (a 1 KB body).
//
//   row_key_bench [--benchmark_enable_random_interleaving=true] [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <string>

#include "store/sqlite/sqlite_connection.h"
#include "store/sqlite/sqlite_request_sql.h"
#include "store/sqlite/sqlite_schema.h"
#include "support/process.h"

namespace {

using namespace tapwise::store::sqlite;

constexpr int kBatch = 64;

// The insert with the rowid left to SQLite, as it was before the kept key.
std::string InsertWithoutKey() {
  std::string sql = kInsertRequest;
  sql.erase(sql.find("rowid, "), 7);
  sql.erase(sql.find(kNextRowKey + ", "), kNextRowKey.size() + 2);
  return sql;
}

void Insert(benchmark::State& state, const std::string& sql) {
  tapwise::testing::TempDir dir;
  const std::string path = dir.path() + "/requests.db";
  auto conn = Connection::Open(path, Connection::Mode::kReadWriteCreate);
  if (!conn || !MigrateSchema(**conn, path)) {
    state.SkipWithError("the file did not open");
    return;
  }
  Connection& c = **conn;
  const std::string body(1024, 'b');
  int64_t n = 0;
  auto batch = [&](int rows) {
    (void)c.Exec(kBeginImmediate);
    for (int i = 0; i < rows; ++i, ++n) {
      auto stmt = c.Prepare(sql);
      const std::string id = "req" + std::to_string(n) + "-" + std::to_string(n * 7919 % 10007);
      (void)stmt->BindTextInPlace(1, id);
      (void)stmt->BindTextInPlace(2, "2025-01-01T00:00:00Z");
      for (int p = 3; p <= 13; ++p) (void)stmt->BindTextInPlace(p, p == 6 ? body : "x");
      for (int p = 14; p <= 16; ++p) (void)stmt->BindNull(p);
      (void)stmt->BindTextInPlace(17, "");
      (void)stmt->BindInt64(18, n + 1);
      (void)stmt->Run();
    }
    (void)c.Exec(kCommit);
  };
  while (n < state.range(0)) batch(kBatch);
  for (auto _ : state) batch(kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_InsertKeptKey(benchmark::State& state) { Insert(state, kInsertRequest); }
void BM_InsertSQLiteRowid(benchmark::State& state) { Insert(state, InsertWithoutKey()); }

// A fixed number of batches per run, so that both inserts meet tables of the same sizes;
// run with --benchmark_enable_random_interleaving=true on a busy machine.
BENCHMARK(BM_InsertKeptKey)->Arg(0)->Arg(100000)->Iterations(200)->Repetitions(5);
BENCHMARK(BM_InsertSQLiteRowid)->Arg(0)->Arg(100000)->Iterations(200)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
