/*
 * Builds a whole line in memory, then hands it either to a sink or to the file descriptor. Log
 * calls FormatLine first, copies the sink under one mutex shared by all loggers, and uses it after
 * the lock is released. Colour is decided in the constructor and changes later only through
 * SetColour.
 */
#include "base/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace tapwise::base {
namespace {

// A function-local static is built on first use, so the mutex exists even when something logs
// during static initialisation.
std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

void WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // After a short write the view moves past the bytes already taken and the loop sends the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool WantsColour(int fd) {
  const char* no_colour = std::getenv("NO_COLOR");
  return ::isatty(fd) == 1 && (no_colour == nullptr || *no_colour == '\0');
}

}  // namespace

Logger::Logger(Style style, int fd) : style_(style), fd_(fd), colour_(WantsColour(fd)) {}

Logger& Logger::Startup() {
  static Logger logger(Style::kStartup, STDOUT_FILENO);
  return logger;
}

Logger& Logger::Standard() {
  static Logger logger(Style::kStandard, STDERR_FILENO);
  return logger;
}

std::string Logger::FormatLine(std::string_view message, std::source_location where) const {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(message.size() + 64);
  if (style_ == Style::kStartup) line += "proxy: ";
  line += stamp;
  if (style_ == Style::kStartup) {
    line += BaseName(where.file_name());
    line += ':';
    line += std::to_string(where.line());
    line += ": ";
  }
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

std::string Logger::Paint(std::string_view sgr, std::string_view text) const {
  if (!colour()) return std::string(text);
  std::string out;
  // The 4 is the length of the reset sequence: escape, bracket, zero and m.
  out.reserve(sgr.size() + text.size() + 4);
  out += sgr;
  out += text;
  out += "\x1b[0m";
  return out;
}

void Logger::Log(std::string_view message, std::source_location where) {
  std::string line = FormatLine(message, where);
  std::function<void(std::string_view)> sink;
  {
    // The lock covers only the copy. A sink may therefore log or call SetSink without deadlock,
    // but a replaced sink can still receive a line that was already on its way.
    std::lock_guard lock(SinkMutex());
    sink = sink_;
  }
  if (sink) {
    sink(line);
  } else {
    WriteAllFd(fd_, line);
  }
}

void Logger::SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(SinkMutex());
  sink_ = std::move(sink);
}

}  // namespace tapwise::base
