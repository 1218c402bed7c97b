#include "store/postgres/postgres_connection.h"

#include <libpq-fe.h>

#include <array>
#include <bit>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/database_url.h"

namespace tapwise::store::postgres {

namespace {

// The one place where libpq's error texts become Errors: `message` when given, else the
// result's message when there is one, else the connection's, without libpq's trailing line
// feed.
base::Error ErrorFrom(PGconn* conn, const PGresult* result, std::string message = "") {
  if (message.empty() && result != nullptr) message = PQresultErrorMessage(result);
  if (message.empty() && conn != nullptr) message = PQerrorMessage(conn);
  // libpq's texts span lines ("...failed: Connection refused\n\tIs the server running...");
  // logs take one line per message, so each run of white space becomes one blank.
  std::string line;
  for (char c : message) {
    bool space = c == '\n' || c == '\t' || c == '\r' || c == ' ';
    if (space) {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line.empty()) line = "unknown PostgreSQL error";
  return base::Error(std::move(line));
}

bool Succeeded(const PGresult* result) {
  if (result == nullptr) return false;
  ExecStatusType status = PQresultStatus(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// `text` with every occurrence of `secret` replaced by "***".
std::string Masked(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

// libpq's texts about a connection string it cannot read quote the piece it stumbled on,
// and that piece may be the password or part of it: every quoted piece is masked whole.
std::string MaskQuoted(std::string_view text) {
  std::string out;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      if (!quoted) out += "\"***";
      quoted = !quoted;
      if (!quoted) out += '"';
      continue;
    }
    if (!quoted) out += c;
  }
  return out;
}

// The password the connection string gives, as libpq reads it; nullopt when libpq cannot
// read the string, with `error` set to its text, masked.
std::optional<std::string> PasswordOf(const std::string& url, std::string& error) {
  char* failure = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &failure);
  if (options == nullptr) {
    error = failure != nullptr ? MaskQuoted(failure) : "out of memory";
    if (failure != nullptr) PQfreemem(failure);
    return std::nullopt;
  }
  std::string password;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val != nullptr) password = o->val;
  }
  PQconninfoFree(options);
  return password;
}

// libpq prints server notices (e.g. "relation already exists, skipping") on standard error
// by default; the store has nothing to tell the user about them.
void IgnoreNotice(void*, const char*) {}

// The binary form of int8 and float8: eight bytes, most significant first.
void BigEndian(uint64_t bits, std::array<char, 8>& out) {
  for (int b = 7; b >= 0; --b, bits >>= 8) out[b] = static_cast<char>(bits & 0xFF);
}

}  // namespace

Rows::~Rows() {
  if (result_ != nullptr) PQclear(result_);
}

Rows::Rows(Rows&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    if (result_ != nullptr) PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}

int Rows::size() const { return result_ == nullptr ? 0 : PQntuples(result_); }

bool Rows::IsNull(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }

std::optional<std::string_view> Rows::Text(int row, int column) const {
  if (IsNull(row, column)) return std::nullopt;
  return std::string_view(PQgetvalue(result_, row, column),
                          static_cast<size_t>(PQgetlength(result_, row, column)));
}

int64_t Rows::Int64(int row, int column) const {
  auto text = Text(row, column);
  if (!text) return 0;
  int64_t value = 0;
  std::from_chars(text->data(), text->data() + text->size(), value);
  return value;
}

int64_t Rows::Affected() const {
  const char* text = PQcmdTuples(result_);
  int64_t value = 0;
  if (text != nullptr) std::from_chars(text, text + std::char_traits<char>::length(text), value);
  return value;
}

base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& url) {
  // Defaults first: the URL's own parameters, expanded from dbname, override them. Without
  // a connect time-out an unreachable server would hold the caller for minutes.
  const std::string shown = config::RedactDatabaseURL(url);
  std::string unreadable;
  const std::optional<std::string> password = PasswordOf(url, unreadable);
  if (!password) {
    return base::Fail(ErrorFrom(nullptr, nullptr, unreadable), "cannot connect to " + shown);
  }
  const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
  const char* values[] = {"5", "tapwise", url.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (conn == nullptr) return base::Fail("out of memory connecting to PostgreSQL");
  if (PQstatus(conn) != CONNECTION_OK) {
    // Whatever libpq says, neither the URL nor its password is said with it.
    std::string said = Masked(Masked(PQerrorMessage(conn), url), *password);
    PQfinish(conn);
    return base::Fail(ErrorFrom(nullptr, nullptr, said), "cannot connect to " + shown);
  }
  PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
  return std::unique_ptr<Connection>(new Connection(conn));
}

Connection::~Connection() { PQfinish(conn_); }

bool Connection::Check(const PGresult* result) {
  if (Succeeded(result)) {
    last_sqlstate_.clear();
    return true;
  }
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  last_sqlstate_ = state != nullptr ? state : "";
  return false;
}

base::Status Connection::Exec(std::string_view sql) {
  std::string text(sql);
  PGresult* result = PQexec(conn_, text.c_str());
  base::Status status;
  if (!Check(result)) status = std::unexpected(ErrorFrom(conn_, result));
  if (result != nullptr) PQclear(result);
  return status;
}

base::Result<Rows> Connection::Query(const std::string& sql, const std::vector<Param>& params) {
  constexpr Oid kTextOID = 25;
  constexpr Oid kInt8OID = 20;
  constexpr Oid kFloat8OID = 701;
  const size_t n = params.size();
  // A NULL's type is left to the server (0), which infers it from where it stands.
  std::vector<Oid> types(n, 0);
  std::vector<const char*> values(n, nullptr);
  std::vector<int> lengths(n, 0);
  std::vector<int> formats(n, 1);
  std::vector<std::array<char, 8>> integers(n);
  for (size_t i = 0; i < n; ++i) {
    if (const auto* text = std::get_if<std::string_view>(&params[i])) {
      // An empty view may have no storage; the server reads no byte of it.
      types[i] = kTextOID;
      values[i] = text->data() != nullptr ? text->data() : "";
      lengths[i] = static_cast<int>(text->size());
    } else if (const auto* number = std::get_if<int64_t>(&params[i])) {
      BigEndian(static_cast<uint64_t>(*number), integers[i]);
      types[i] = kInt8OID;
      values[i] = integers[i].data();
      lengths[i] = 8;
    } else if (const auto* real = std::get_if<double>(&params[i])) {
      BigEndian(std::bit_cast<uint64_t>(*real), integers[i]);
      types[i] = kFloat8OID;
      values[i] = integers[i].data();
      lengths[i] = 8;
    }
  }
  PGresult* result = PQexecParams(conn_, sql.c_str(), static_cast<int>(n), types.data(),
                                  values.data(), lengths.data(), formats.data(), 0);
  if (!Check(result)) {
    base::Error error = ErrorFrom(conn_, result);
    if (result != nullptr) PQclear(result);
    return std::unexpected(error);
  }
  return Rows(result);
}

bool Connection::Healthy() const { return PQstatus(conn_) == CONNECTION_OK; }

}  // namespace tapwise::store::postgres
