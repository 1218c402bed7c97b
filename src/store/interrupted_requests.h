// Requests that a stop of the program left without their answer (a crash, a kill): at the
// next start each one gets a response record that says so, so that nothing that ended looks
// as if it were still waiting. On a shared server only the rows this Tapwise recorded (its
// instance) are marked: the other members' requests may still be in flight.
#pragma once

#include <cstdint>
#include <string>

namespace tapwise::store {

// The response record of such a request: status 0 (no answer reached the client), the
// time of the start that marks it, and {"failure":{"reason":"interrupted","error":{…}}}.
std::string InterruptedResponseJSON();

// The start-up line that says how many were marked; nothing when there were none.
void LogInterrupted(int64_t count);

}  // namespace tapwise::store
