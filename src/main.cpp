/*
 * Passes the command line to RunApp and returns its exit code.
 */
#include "app.h"

int main(int argc, char** argv) { return tapwise::RunApp(argc, argv); }
