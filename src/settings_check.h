// The settings as the program starts with them: config::Load, then the checks of the values
// that the start needs (the listen port, the upstream URLs). `tapwise --check-config` runs
// the same steps and nothing else.
#pragma once

#include <memory>
#include <string_view>

#include "base/logger.h"
#include "config/config.h"
#include "config/settings_report.h"

namespace tapwise {

struct LoadedSettings {
  std::shared_ptr<const config::Config> config;
  config::SettingsReport report;
};

// Loads the settings for a program invoked as argv0 and checks them. Writes no file.
LoadedSettings LoadSettings(std::string_view argv0);

// Prints the report's warnings and errors, one line each, through `log`.
void PrintSettingsReport(base::Logger& log, const config::SettingsReport& report);

}  // namespace tapwise
