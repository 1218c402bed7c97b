// Start-up, wiring, route table and shutdown of the proxy process.
#pragma once

namespace tapwise {

// Runs the proxy until SIGINT or SIGTERM; returns the process exit status.
int RunApp(int argc, char** argv);

}  // namespace tapwise
