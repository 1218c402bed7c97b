// The program's command line: `tapwise [command] [flags]`. Without a command the proxy
// serves. Flags that only report (--help, --version, --check-config) never start anything
// and never create a file.
//
// A command is a word before the flags; each has one row in the command table of
// command_line.cpp, with the function that runs it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tapwise {

struct Invocation {
  std::string argv0;              // the program's argument zero, as given
  std::string command = "serve";  // the command word; "serve" when none is given
  bool help = false;              // --help, -h
  bool version = false;           // --version
  bool check_config = false;      // --check-config
  // What follows the command word, flags taken out; for a history command (src/cli) all of
  // it as given, since it reads its own flags.
  std::vector<std::string> args;
};

// Reads argv. Fails on an unknown flag or command, naming it.
base::Result<Invocation> ParseCommandLine(int argc, char** argv);

// The usage text: the commands and flags, one per line.
std::string UsageText();

// Runs what the invocation asks for and returns the exit status: 0 when done, 1 when
// the settings or the start failed, 2 for a command line that cannot be used.
int RunInvocation(int argc, char** argv);

}  // namespace tapwise
