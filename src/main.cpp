#include <string>
#include <vector>

#include "app.h"
#include "cli/history_commands.h"

// `tapwise` serves; `tapwise requests|show|sessions|stats|export|diff|prune ...` asks a running
// one about its history.
int main(int argc, char** argv) {
  if (argc > 1 && tapwise::cli::IsHistoryCommand(argv[1])) {
    return tapwise::cli::RunHistoryCommand(argv[0], argv[1],
                                           std::vector<std::string>(argv + 2, argv + argc));
  }
  return tapwise::RunApp(argc, argv);
}
