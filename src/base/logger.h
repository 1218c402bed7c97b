// The two process loggers. Each line is written with one write call, so lines from many
// threads never interleave.
//
//   Startup():  standard output, "proxy: 2026/12/20 05:11:34 main.cpp:42: message"
//   Standard(): standard error,  "2026/12/20 05:11:34 message"
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace tapwise::base {

class Logger {
 public:
  enum class Style { kStartup, kStandard };

  Logger(Style style, int fd) : style_(style), fd_(fd) {}

  static Logger& Startup();
  static Logger& Standard();

  // Writes one line; a line feed is added unless the message ends with one.
  void Log(std::string_view message, std::source_location where = std::source_location::current());

  // Tests capture output through a sink instead of the file descriptor. Pass nullptr to
  // restore the descriptor.
  void SetSink(std::function<void(std::string_view line)> sink);

  // The line exactly as Log would write it (without writing it).
  std::string FormatLine(std::string_view message, std::source_location where) const;

 private:
  Style style_;
  int fd_;
  std::function<void(std::string_view)> sink_;
};

}  // namespace tapwise::base
