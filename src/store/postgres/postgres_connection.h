// A thin RAII layer over libpq: one connection, query results, and the server's error texts
// turned into base::Error in one place. Only the postgres_*.cpp files see libpq-fe.h.
//
// Every value reaches the server as a bound parameter (PQexecParams); SQL texts never carry
// outside input. A Connection is used by one thread at a time; it is not internally locked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

struct pg_conn;
struct pg_result;

namespace tapwise::store::postgres {

// A parameter: SQL NULL, a text (read where it lies, so it must outlive the query), a 64-bit
// integer or a double. Each is sent in binary form with its type, so texts of any size go to
// the server without a copy and doubles exactly.
using Param = std::variant<std::monostate, std::string_view, int64_t, double>;

// The rows of one query. Move-only; frees the libpq result.
class Rows {
 public:
  explicit Rows(pg_result* result) : result_(result) {}
  ~Rows();
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  int size() const;
  bool IsNull(int row, int column) const;
  // The column's text; nullopt for NULL. Valid while this Rows lives.
  std::optional<std::string_view> Text(int row, int column) const;
  // 0 for NULL or text that is no integer.
  int64_t Int64(int row, int column) const;
  // Rows changed by an INSERT, UPDATE or DELETE.
  int64_t Affected() const;

 private:
  pg_result* result_;
};

class Connection {
 public:
  // Connects with the libpq connection string or postgres:// URL as given (sslmode and every
  // other parameter pass through). The error never holds the password: it names the server
  // by the redacted URL.
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& url);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a text of one or more statements without parameters.
  base::Status Exec(std::string_view sql);
  // Runs one statement with $1.. bound to params, in text form.
  base::Result<Rows> Query(const std::string& sql, const std::vector<Param>& params = {});
  // False once the connection to the server is lost; such a connection is thrown away.
  bool Healthy() const;
  // The SQLSTATE of the last failed statement ("23505" for a duplicate key); "" when the
  // server sent none (the connection broke) or the last statement succeeded.
  const std::string& last_sqlstate() const { return last_sqlstate_; }

 private:
  explicit Connection(pg_conn* conn) : conn_(conn) {}
  // Keeps the result's SQLSTATE; true when the statement succeeded.
  bool Check(const pg_result* result);

  pg_conn* conn_;
  std::string last_sqlstate_;
};

}  // namespace tapwise::store::postgres
