// The process-wide moment at which a shutdown stops waiting for requests in flight. Set once
// by the main thread when a shutdown begins; read by whoever must tell a request cut by the
// shutdown from one that failed for another reason.
#pragma once

#include <chrono>

namespace tapwise::base {

void SetShutdownDeadline(std::chrono::steady_clock::time_point deadline);
// True once a shutdown has begun and its deadline has passed.
bool PastShutdownDeadline();

}  // namespace tapwise::base
