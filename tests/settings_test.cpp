// The program's command line and its settings checks, run as a user runs them: which faults
// stop the start and which only warn, what each message says, and that nothing is written
// before the settings are known to be usable.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>

#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/process.h"

namespace tapwise {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;

// The files a run left in a folder, the program's link excepted.
std::set<std::string> FilesIn(const std::string& dir) {
  // Only the top level is listed, so a subfolder counts as one name whatever it holds. The set
  // lets a test compare the whole content at once, and a stray file fails it.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The constructor of LinkedProgram makes this folder itself, so it says nothing about what the
    // program wrote.
    if (entry.path().filename() != "bin") names.insert(entry.path().filename().string());
  }
  return names;
}

// The program linked into <dir>/bin, run in <dir> so that <dir>/config.yaml is its file.
struct LinkedProgram {
  // Members are destroyed in reverse order, so the process object goes before the folder its
  // program runs in. Keep the folder declared first.
  TempDir dir;
  int port = testing::FreePort();
  std::unique_ptr<Process> process;

  // Only prepares the folder: process stays null until Start is called. An empty yaml means no
  // config.yaml at all, not an empty one.
  explicit LinkedProgram(const std::string& yaml = "") {
    if (!yaml.empty()) dir.Write("config.yaml", yaml);
    // The folder must exist first, since creating a symlink does not create its parents.
    std::filesystem::create_directories(dir.path() + "/bin");
    std::filesystem::create_symlink(TAPWISE_BINARY, dir.path() + "/bin/tapwise");
  }

  // The variables are laid down in order: the base environment, then the free port, then the
  // caller's. A test can therefore replace PORT, as the case with "abc" does.
  void Start(std::map<std::string, std::string> extra, std::vector<std::string> args = {}) {
    auto env = testing::BaseEnv(dir.path() + "/home");
    env["PORT"] = std::to_string(port);
    for (auto& [k, v] : extra) env[k] = v;
    const std::string program = dir.path() + "/bin/tapwise";
    process = std::make_unique<Process>(
        testing::ProcessOptions{program, program, dir.path(), env, {}, std::move(args)});
  }
};

// One run of the program. With starts false the run must end by itself with status 1; with true it
// must come up, print the message as a warning and exit with 0 on SIGINT.
struct BadSetting {
  const char* name;
  const char* yaml;                        // config.yaml, "" for none
  std::map<std::string, std::string> env;  // added to the environment
  const char* message;                     // a line of the output holds it
  bool starts;
};

TEST(SettingsTest, EachBadSettingIsNamedAndOnlyFaultsThatBreakTheStartStopIt) {
  const BadSetting cases[] = {
      {"invalid YAML", "server: [1,\n", {}, "config.yaml:2:1: invalid YAML: ", false},
      {"a tab",
       "server:\n\tport: 1\n",
       {},
       "(line 2 is indented with a tab: YAML indents with spaces); nothing of the file is used",
       false},
      {"a repeated key",
       "server:\n  port: 1\n  port: 2\n",
       {},
       "config.yaml:3:3: invalid YAML: the key `port` appears twice in `server` (first on line 2)",
       false},
      {"a misspelled section",
       "serer:\n  port: 1\n",
       {},
       "config.yaml:1:1: unknown key `serer`, ignored (did you mean `server`?)",
       true},
      {"a misspelled key",
       "subagents:\n  mapings:\n    helper: gpt-4o\n",
       {},
       "config.yaml:2:3: unknown key `subagents.mapings`, ignored (did you mean "
       "`subagents.mappings`?)",
       true},
      {"an unknown key without a near one",
       "metrics_xyz: 1\n",
       {},
       "unknown key `metrics_xyz`, ignored\n",
       true},
      {"a value of the wrong kind",
       "server:\n  limits:\n    connections: lots\n",
       {},
       "config.yaml:3:18: server.limits.connections: \"lots\" is not an integer; using 4096",
       true},
      {"an invalid time-out in the file",
       "server:\n  timeouts:\n    read: \"30\"\n",
       {},
       "server.timeouts.read: \"30\" is not a duration (such as 90s or 1h30m); using 10m",
       true},
      {"a time-out variable",
       "",
       {{"READ_TIMEOUT", "banana"}},
       "READ_TIMEOUT=banana is not a duration (such as 90s or 1h30m); using 10m",
       true},
      {"a number variable",
       "",
       {{"MAX_CONNECTIONS", "lots"}},
       "MAX_CONNECTIONS=lots is not a whole number; using 4096",
       true},
      {"a retention age variable",
       "",
       {{"RETENTION", "forever"}},
       "RETENTION=forever is not a retention age (such as 30d or 12h); using none",
       true},
      {"a retention age in the file",
       "storage:\n  retention: 3 weeks\n",
       {},
       "storage.retention: \"3 weeks\" is not a retention age (such as 30d or 12h); using none",
       true},
      {"a byte limit that is not positive",
       "",
       {{"MAX_RESPONSE_BYTES", "0"}},
       "MAX_RESPONSE_BYTES=0 is not a positive whole number; using 268435456",
       true},
      {"an upstream URL",
       "",
       {{"ANTHROPIC_FORWARD_URL", "notaurl"}},
       "❌ ANTHROPIC_FORWARD_URL: \"notaurl\" is no upstream URL",
       false},
      {"an upstream URL in the file",
       "providers:\n  openai:\n    base_url: ftp://files\n",
       {},
       "providers.openai.base_url in config.yaml: \"ftp://files\" is no upstream URL (the scheme "
       "must be http or https)",
       false},
      {"a port", "", {{"PORT", "abc"}}, "PORT: \"abc\" is no port", false},
      {"an address not of this machine",
       "",
       {{"HOST", "192.0.2.1"}},
       "❌ Server failed to start: cannot listen on 192.0.2.1:",
       false},
      {"every origin beyond loopback",
       "",
       {{"HOST", "0.0.0.0"}, {"ALLOWED_ORIGINS", "*"}},
       "ALLOWED_ORIGINS=* is refused while Tapwise listens beyond loopback",
       false},
  };
  for (const BadSetting& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder and port for each case, so no file left by one run can affect the next.
    LinkedProgram run(c.yaml);
    auto env = c.env;
    if (!env.contains("PORT")) env["PORT"] = std::to_string(run.port);
    run.Start(env);
    if (c.starts) {
      // The start must be complete before the signal is sent, so that the exit status belongs to a
      // running server that was asked to stop. A failed ASSERT leaves the whole test, and the
      // remaining cases are not run.
      ASSERT_TRUE(run.process->WaitForStdout("👉 Point the client", 10s)) << run.process->Stdout();
      run.process->Signal(SIGINT);
      EXPECT_EQ(run.process->Wait(10s), 0);
    } else {
      // A program still running after the limit fails here too: Wait then yields no status, and an
      // empty optional never equals 1.
      EXPECT_EQ(run.process->Wait(10s), 1) << run.process->Stdout();
      // The rocket opens the line that says the server is running, so a refused start must end
      // before it.
      EXPECT_EQ(run.process->Stdout().find("🚀"), std::string::npos) << run.process->Stdout();
      // Neither the database nor a token file was written.
      const std::set<std::string> expected =
          c.yaml[0] == '\0' ? std::set<std::string>{} : std::set<std::string>{"config.yaml"};
      // The comparison is exact: config.yaml may be there only when the case supplied it, and
      // nothing else may have appeared.
      EXPECT_EQ(FilesIn(run.dir.path()), expected);
    }
    // Checked for both outcomes after the process was waited for, so the warnings and fatal
    // messages are all expected on standard output.
    EXPECT_NE(run.process->Stdout().find(c.message), std::string::npos) << run.process->Stdout();
  }
}

TEST(SettingsTest, CheckConfigRunsTheChecksAloneAndSaysSo) {
  // A warning alone keeps status 0 but changes the closing words, as the misspelled section shows;
  // a fault that would stop the start gives 1. The text in last_line is accepted anywhere in the
  // output.
  struct Case {
    const char* yaml;
    std::map<std::string, std::string> env;
    int status;
    const char* last_line;
  } cases[] = {
      {"", {}, 0, "✅ Settings are valid"},
      {"serer: {}\n", {}, 0, "✅ Settings are usable; see the warnings above"},
      {"", {{"OPENAI_BASE_URL", "::"}}, 1, "❌ OPENAI_BASE_URL: \"::\" is no upstream URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    LinkedProgram run(c.yaml);
    run.Start(c.env, {"--check-config"});
    // No signal is sent: with this flag the program has to end by itself, even when the settings
    // are valid.
    EXPECT_EQ(run.process->Wait(10s), c.status) << run.process->Stdout();
    EXPECT_NE(run.process->Stdout().find(c.last_line), std::string::npos) << run.process->Stdout();
    EXPECT_EQ(FilesIn(run.dir.path()).contains("requests.db"), false);
  }
}

TEST(SettingsTest, HelpVersionAndUnknownFlagsStartNothing) {
  // Status 2 marks a command line that was not understood, as opposed to 1 for a start that
  // failed. An empty out or err matches any output, because searching for an empty string succeeds
  // at position 0.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // in standard output
    const char* err;  // in standard error
  } cases[] = {
      {{"--help"}, 0, "  server.timeouts.read                   READ_TIMEOUT", ""},
      {{"-h"}, 0, "The README describes each setting: ", ""},
      {{"--version"}, 0, "SQLite history schema version ", ""},
      {{"--bogus"}, 2, "", "tapwise: unknown flag --bogus\n\nUsage: tapwise [command] [flags]"},
      {{"frobnicate"}, 2, "", "tapwise: unknown command frobnicate"},
      {{"serve", "extra"}, 2, "", "tapwise: serve takes no argument extra"},
  };
  for (const Case& c : cases) {
    // The first argument labels the case, so each case needs at least one.
    SCOPED_TRACE(c.args[0]);
    LinkedProgram run;
    run.Start({}, c.args);
    EXPECT_EQ(run.process->Wait(10s), c.status);
    EXPECT_NE(run.process->Stdout().find(c.out), std::string::npos) << run.process->Stdout();
    EXPECT_NE(run.process->Stderr().find(c.err), std::string::npos) << run.process->Stderr();
    // No config.yaml was supplied here, so even one file means that the program wrote something.
    EXPECT_TRUE(FilesIn(run.dir.path()).empty());
    // Nothing listens.
    EXPECT_FALSE(testing::DoRequest(run.port, "GET", "/health", {{"Host", "localhost"}}, "", 1s));
  }
}

}  // namespace
}  // namespace tapwise
