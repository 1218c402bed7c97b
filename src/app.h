// Start-up, wiring, route table and shutdown of the proxy process.
#pragma once

#include "command_line.h"

namespace tapwise {

// Runs the proxy until SIGINT or SIGTERM; returns the process exit status.
int RunApp(const Invocation& invocation);

}  // namespace tapwise
