/*
 * Copies the probe under the lock but runs it outside, so SetProbe need not wait for it; the first
 * positive answer sticks.
 */
#include "http/context.h"

namespace tapwise::http {

bool Context::Cancelled() const {
  if (cancelled_.load()) return true;
  std::function<bool()> probe;
  {
    std::lock_guard lock(mu_);
    probe = probe_;
  }
  if (probe && probe()) cancelled_.store(true);
  return cancelled_.load();
}

void Context::SetProbe(std::function<bool()> probe) {
  std::lock_guard lock(mu_);
  probe_ = std::move(probe);
}

}  // namespace tapwise::http
