/*
 * Keeps one deadline for the whole process in an atomic integer, so threads can set and test it
 * without a lock.
 */
#include "base/shutdown.h"

#include <atomic>

namespace tapwise::base {
namespace {

// Nanoseconds of steady_clock; 0 while no shutdown has begun.
std::atomic<int64_t> g_deadline{0};

}  // namespace

void SetShutdownDeadline(std::chrono::steady_clock::time_point deadline) {
  int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  // Zero is taken to mean "no shutdown", so a deadline exactly at the clock's epoch is stored as
  // 1.
  g_deadline.store(ns == 0 ? 1 : ns);
}

bool PastShutdownDeadline() {
  int64_t deadline = g_deadline.load();
  if (deadline == 0) return false;
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  return now >= deadline;
}

}  // namespace tapwise::base
