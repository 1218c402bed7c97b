/*
 * Checks line layout, output routing and the colour decision. Layout is tested through FormatLine
 * alone; routing uses a pipe whose bytes are read back after the write end is closed; colour uses
 * a pseudo-terminal, since a pipe does not count as a terminal. Time stamps vary from run to run,
 * so they are matched by shape and not by value.
 */
#include "base/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace tapwise::base {
namespace {

const char* const kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})";

struct FormatCase {
  Logger::Style style;
  std::string message;
  std::string pattern;  // after the time stamp
};

TEST(LoggerTest, LineFormats) {
  const auto where = std::source_location::current();
  // The location was captured one line above, hence the minus one. Keep the two statements on
  // adjacent lines, or the expected line number is wrong.
  const std::string here = "logger_test.cpp:" + std::to_string(__LINE__ - 1) + ": ";
  const FormatCase cases[] = {
      {Logger::Style::kStartup, "🚀 started", "proxy: STAMP " + here + "🚀 started\n"},
      {Logger::Style::kStartup, "ends\n", "proxy: STAMP " + here + "ends\n"},
      {Logger::Style::kStartup, "", "proxy: STAMP " + here + "\n"},
      {Logger::Style::kStandard, "❌ failed", "STAMP ❌ failed\n"},
      {Logger::Style::kStandard, "two\nlines", "STAMP two\nlines\n"},
      {Logger::Style::kStandard, "", "STAMP \n"},
  };
  for (const auto& c : cases) {
    // A descriptor of -1 is enough here, because FormatLine only builds the string and nothing is
    // written.
    Logger logger(c.style, -1);
    std::string got = logger.FormatLine(c.message, where);
    // Build an exact pattern: escape the literal parts, then put the stamp back in.
    std::string escaped =
        std::regex_replace(c.pattern, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    // The stamp goes in after the escaping; put in earlier, its own braces and backslashes would
    // be escaped and match only literally.
    escaped = std::regex_replace(escaped, std::regex("STAMP"), kStamp);
    EXPECT_TRUE(std::regex_match(got, std::regex(escaped))) << "got: " << got;
  }
}

TEST(LoggerTest, LogWritesOneLineToItsDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Logger logger(Logger::Style::kStandard, fds[1]);
  logger.Log("first");
  logger.Log("second\n");
  ::close(fds[1]);
  std::string out;
  char buf[256];
  // The write end is closed by now, so read returns 0 after the last byte. With it still open the
  // loop would wait for ever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  std::string one = std::string(kStamp) + " ";
  // The match covers the whole output, so an extra blank line after "second", which brings its own
  // line feed, would fail.
  EXPECT_TRUE(std::regex_match(out, std::regex(one + "first\n" + one + "second\n"))) << out;
}

TEST(LoggerTest, SinkCapturesInsteadOfTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Logger logger(Logger::Style::kStartup, fds[1]);
  std::vector<std::string> lines;
  // The view refers to a string local to Log, so each line is copied into the vector.
  logger.SetSink([&](std::string_view line) { lines.emplace_back(line); });
  logger.Log("captured");
  // A null function leaves the sink empty, which sends the next line to the pipe.
  logger.SetSink(nullptr);
  logger.Log("written");
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  // This must stop the test on a wrong count, since the checks below index the first element.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("logger_test.cpp:"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": captured\n")) << lines[0];
  EXPECT_EQ(out.find("captured"), std::string::npos);
  EXPECT_TRUE(out.starts_with("proxy: ")) << out;
  EXPECT_TRUE(out.ends_with(": written\n")) << out;
}

// A pseudo-terminal's secondary side: a descriptor for which isatty() holds.
class Terminal {
 public:
  // Access must be granted and the pair unlocked before the secondary side is opened. If a step
  // fails, secondary_ stays -1, and the test sees that through fd().
  Terminal() {
    primary_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (primary_ < 0 || ::grantpt(primary_) != 0 || ::unlockpt(primary_) != 0) return;
    const char* name = ::ptsname(primary_);
    if (name != nullptr) secondary_ = ::open(name, O_RDWR | O_NOCTTY);
  }
  ~Terminal() {
    if (secondary_ >= 0) ::close(secondary_);
    if (primary_ >= 0) ::close(primary_);
  }
  int fd() const { return secondary_; }

 private:
  // -1 marks a side that was not opened, so the destructor closes only what the constructor
  // obtained.
  int primary_ = -1;
  int secondary_ = -1;
};

TEST(LoggerTest, ColourOnlyOnATerminalWithoutNoColor) {
  Terminal terminal;
  // Stops before the environment is touched, so an early exit here leaves NO_COLOR as it was.
  ASSERT_GE(terminal.fd(), 0) << "no pseudo-terminal";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct Case {
    const char* name;
    int fd;
    std::optional<std::string> no_color;
    bool colour;
  } cases[] = {
      {"terminal", terminal.fd(), std::nullopt, true},
      {"terminal, NO_COLOR=1", terminal.fd(), "1", false},
      {"terminal, NO_COLOR empty", terminal.fd(), "", true},
      {"pipe", fds[1], std::nullopt, false},
      {"closed descriptor", -1, std::nullopt, false},
  };
  const char* saved = std::getenv("NO_COLOR");
  // The value is copied because the pointer from getenv may no longer be valid once setenv or
  // unsetenv has run.
  const std::optional<std::string> restore =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const Case& c : cases) {
    if (c.no_color) {
      ::setenv("NO_COLOR", c.no_color->c_str(), 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    // The logger is built after the environment is set, since its constructor is what reads
    // NO_COLOR.
    Logger logger(Logger::Style::kStandard, c.fd);
    EXPECT_EQ(logger.colour(), c.colour) << c.name;
    EXPECT_EQ(logger.Paint("\x1b[32m", "200"), c.colour ? "\x1b[32m200\x1b[0m" : "200") << c.name;
  }
  if (restore) {
    ::setenv("NO_COLOR", restore->c_str(), 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tapwise::base
