#include "base/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
    Logger logger(c.style, -1);
    std::string got = logger.FormatLine(c.message, where);
    // Build an exact pattern: escape the literal parts, then put the stamp back in.
    std::string escaped =
        std::regex_replace(c.pattern, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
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
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  std::string one = std::string(kStamp) + " ";
  EXPECT_TRUE(std::regex_match(out, std::regex(one + "first\n" + one + "second\n"))) << out;
}

TEST(LoggerTest, SinkCapturesInsteadOfTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Logger logger(Logger::Style::kStartup, fds[1]);
  std::vector<std::string> lines;
  logger.SetSink([&](std::string_view line) { lines.emplace_back(line); });
  logger.Log("captured");
  logger.SetSink(nullptr);
  logger.Log("written");
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("logger_test.cpp:"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": captured\n")) << lines[0];
  EXPECT_EQ(out.find("captured"), std::string::npos);
  EXPECT_TRUE(out.starts_with("proxy: ")) << out;
  EXPECT_TRUE(out.ends_with(": written\n")) << out;
}

}  // namespace
}  // namespace tapwise::base
