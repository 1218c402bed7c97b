/*
 * Turns argv into an Invocation and carries it out. ParseCommandLine checks flags and words
 * without running anything; RunInvocation then picks one action: help, version, settings check, a
 * history command or a row of the command table. History commands are recognised by the cli module
 * and keep their own arguments, while other words must be in the table. A line that cannot be
 * parsed goes to UsageError and ends with status 2.
 */
#include "command_line.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "app.h"
#include "base/logger.h"
#include "cli/history_commands.h"
#include "config/assets.h"
#include "config/settings_table.h"
#include "settings_check.h"
#include "store/schema_version.h"
#include "store/sqlite/sqlite_schema.h"
#include "tapwise_revision.h"

namespace tapwise {
namespace {

constexpr int kExitUsage = 2;

struct Command {
  std::string_view name;
  std::string_view summary;
  int (*run)(const Invocation&);
  bool takes_args = false;  // whether words may follow the command word
};

// Every command word; a new command is one row here.
constexpr Command kCommands[] = {
    {"serve", "run the proxy (the default)", RunApp},
};

// The result points into the constant table, so it stays valid for the whole run; null means there
// is no such word.
const Command* FindCommand(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// One write, as the loggers do, so that the text arrives whole.
void Print(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop resumes after the bytes taken. A result of
    // -1 must not reach the addition, where it would move `done` backwards.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Pads by bytes, so columns line up only for ASCII text. Longer text is returned uncut.
std::string Padded(std::string_view text, size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string HelpText(const Invocation& invocation) {
  std::string text = UsageText() + "\nSettings (config.yaml key, environment variable, default):\n";
  // A first pass finds the widest key and variable name; the second can then pad each to that
  // width plus a gap of two spaces.
  size_t key_width = 0;
  size_t env_width = 0;
  for (const config::SettingInfo& s : config::Settings()) {
    key_width = std::max(key_width, s.key.size());
    env_width = std::max(env_width, s.env.size());
  }
  for (const config::SettingInfo& s : config::Settings()) {
    // A setting without an environment variable shows "-", so the default stays in the third
    // column.
    text += "  " + Padded(s.key, key_width + 2) +
            Padded(s.env.empty() ? "-" : s.env, env_width + 2) + std::string(s.default_text) + "\n";
  }
  const config::AssetLocation readme = config::LocateReadme(invocation.argv0);
  text += "\nEnvironment variables win over config.yaml (but a valid time-out in the file wins).\n";
  text += readme.path.empty() ? "The README was not found (looked at " + readme.tried + ").\n"
                              : "The README describes each setting: " + readme.path + "\n";
  return text;
}

std::string VersionText() {
  return std::string("tapwise ") + TAPWISE_VERSION + "\nsource revision " + TAPWISE_REVISION +
         "\nSQLite history schema version " + std::to_string(store::sqlite::LatestSchemaVersion()) +
         "\nPostgreSQL history schema version " + std::to_string(store::kSchemaVersion) + "\n";
}

// Loads and checks the settings as the start would, prints what it found, starts nothing.
int CheckConfig(const Invocation& invocation) {
  LoadedSettings settings = LoadSettings(invocation.argv0);
  base::Logger& log = base::Logger::Startup();
  // A reference into `settings`, which must outlive every use of the report below.
  const config::SettingsReport& report = settings.report;
  log.Log(report.config_found ? "📄 Settings file: " + report.config_file
                              : "📄 No settings file (looked for " + report.config_file + ")");
  PrintSettingsReport(log, report);
  // The report is printed before this return, so the reasons for status 1 are already in the log.
  if (!report.ok()) return 1;
  log.Log(report.warnings.empty() ? "✅ Settings are valid"
                                  : "✅ Settings are usable; see the warnings above");
  return 0;
}

int UsageError(const std::string& message) {
  // Goes to standard error, so a script reading standard output gets no usage text mixed in.
  Print(STDERR_FILENO, "tapwise: " + message + "\n\n" + UsageText());
  return kExitUsage;
}

}  // namespace

std::string UsageText() {
  std::string text = "Usage: tapwise [command] [flags]\n\nCommands:\n";
  for (const Command& c : kCommands) {
    text += "  " + Padded(c.name, 16) + std::string(c.summary) + "\n";
  }
  text += cli::HistoryCommandsUsage();
  text +=
      "\nA history command asks a running Tapwise; `tapwise <command> --help` lists its flags.\n"
      "\nFlags:\n"
      "  -h, --help        print this help and the settings, then exit\n"
      "  --version         print the version, source revision and schema versions, then exit\n"
      "  --check-config    check config.yaml, .env and the environment, then exit 0 (usable)\n"
      "                    or 1 (the start would fail)\n";
  return text;
}

base::Result<Invocation> ParseCommandLine(int argc, char** argv) {
  Invocation invocation;
  // argc may be 0, and argv[0] is then null, which a std::string must not be built from.
  invocation.argv0 = argc > 0 ? argv[0] : "";
  bool command_seen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Flags are tested before words, so for a table command they may stand on either side of it:
    // "--version serve" and "serve --version" parse alike.
    if (arg == "-h" || arg == "--help") {
      invocation.help = true;
    } else if (arg == "--version") {
      invocation.version = true;
    } else if (arg == "--check-config") {
      invocation.check_config = true;
    } else if (arg.starts_with("-")) {
      // A lone "-" also ends up here and is refused as an unknown flag.
      return base::Fail("unknown flag " + std::string(arg));
    } else if (!command_seen && cli::IsHistoryCommand(arg)) {
      // A history command reads its own flags: everything after its word is its own.
      invocation.command = arg;
      // The range is empty when the history command is the last word. Flags before it have already
      // been recorded, so "--help" in front still prints the general help.
      invocation.args.assign(argv + i + 1, argv + argc);
      return invocation;
    } else if (!command_seen) {
      // Checking the word here is what allows the later lookups of `command` to be dereferenced
      // without a null test.
      if (FindCommand(arg) == nullptr) return base::Fail("unknown command " + std::string(arg));
      invocation.command = arg;
      command_seen = true;
    } else if (FindCommand(invocation.command)->takes_args) {
      invocation.args.emplace_back(arg);
    } else {
      // A second word after "serve" ends here, as its row leaves takes_args false.
      return base::Fail(invocation.command + " takes no argument " + std::string(arg));
    }
  }
  return invocation;
}

int RunInvocation(int argc, char** argv) {
  auto invocation = ParseCommandLine(argc, argv);
  if (!invocation) return UsageError(invocation.error().message());
  // The order of these tests settles combined flags: help wins over version, and version over the
  // settings check. Each returns before a command could run.
  if (invocation->help) {
    Print(STDOUT_FILENO, HelpText(*invocation));
    return 0;
  }
  if (invocation->version) {
    Print(STDOUT_FILENO, VersionText());
    return 0;
  }
  if (invocation->check_config) return CheckConfig(*invocation);
  if (cli::IsHistoryCommand(invocation->command)) {
    return cli::RunHistoryCommand(invocation->argv0, invocation->command, invocation->args);
  }
  // Never null: `command` is either the default "serve", which has a row, or a word the parser
  // found in the table.
  return FindCommand(invocation->command)->run(*invocation);
}

}  // namespace tapwise
