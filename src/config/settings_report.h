// What loading the settings noticed, for the start-up lines and `tapwise --check-config`.
#pragma once

#include <string>
#include <vector>

namespace tapwise::config {

struct SettingsReport {
  std::string config_file;    // the config.yaml looked at
  bool config_found = false;  // whether it exists
  // Faults that stop the start: invalid YAML, an upstream URL that cannot be used, a port
  // that is no port. Each names the file and line or the variable, and what to change.
  std::vector<std::string> errors;
  // Values not taken, each with the value used instead, and unknown keys with the nearest
  // known one. The start goes on with the fallback.
  std::vector<std::string> warnings;

  bool ok() const { return errors.empty(); }
};

}  // namespace tapwise::config
