// The two process loggers. Each line is written with one write call, so lines from many
// threads never interleave.
//
//   Startup():  standard output, "proxy: 2026/12/20 05:11:34 main.cpp:42: message"
//   Standard(): standard error,  "2026/12/20 05:11:34 message"
//
// Colour codes go into lines only while the logger's descriptor is a terminal and NO_COLOR
// is unset or empty, so a log redirected to a file holds plain text.
#pragma once

#include <atomic>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace tapwise::base {

class Logger {
 public:
  enum class Style { kStartup, kStandard };

  // Colour is on when `fd` is a terminal and NO_COLOR is unset or empty.
  Logger(Style style, int fd);

  static Logger& Startup();
  static Logger& Standard();

  // Writes one line; a line feed is added unless the message ends with one.
  void Log(std::string_view message, std::source_location where = std::source_location::current());

  // Tests capture output through a sink instead of the file descriptor. Pass nullptr to
  // restore the descriptor.
  void SetSink(std::function<void(std::string_view line)> sink);

  // The line exactly as Log would write it (without writing it).
  std::string FormatLine(std::string_view message, std::source_location where) const;

  // `text` between the escape sequence `sgr` (such as "\x1b[32m") and a reset while colour
  // is on; `text` alone otherwise.
  std::string Paint(std::string_view sgr, std::string_view text) const;
  bool colour() const { return colour_.load(std::memory_order_relaxed); }
  // Tests that capture lines through a sink choose colour themselves.
  void SetColour(bool on) { colour_.store(on, std::memory_order_relaxed); }

 private:
  Style style_;
  int fd_;
  std::atomic<bool> colour_;
  std::function<void(std::string_view)> sink_;
};

}  // namespace tapwise::base
