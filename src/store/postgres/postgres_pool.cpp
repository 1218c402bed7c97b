/*
 * Lends out the most recently returned healthy connection or opens a new one, and takes it back
 * when its lease is destroyed.
 */
#include "store/postgres/postgres_pool.h"

namespace tapwise::store::postgres {

Lease::~Lease() {
  // A moved-from lease keeps its pool pointer but has a null connection, so only the last holder
  // returns it.
  if (pool_ != nullptr && conn_) pool_->Return(std::move(conn_));
}

base::Result<Lease> ConnectionPool::Acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      if (conn->Healthy()) return Lease(this, std::move(conn));
    }
  }
  // Connecting takes a round trip or more: outside the lock.
  auto conn = Connection::Open(url_);
  if (!conn) return std::unexpected(conn.error());
  return Lease(this, std::move(*conn));
}

void ConnectionPool::Return(std::unique_ptr<Connection> conn) {
  if (!conn->Healthy()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // With max_idle_ at 2 and two already idle, a third is destroyed here instead of kept.
  if (idle_.size() < max_idle_) idle_.push_back(std::move(conn));
}

}  // namespace tapwise::store::postgres
