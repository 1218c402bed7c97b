/*
 * Passes the process arguments to RunInvocation; its result becomes the exit code.
 */
#include "command_line.h"

int main(int argc, char** argv) { return tapwise::RunInvocation(argc, argv); }
