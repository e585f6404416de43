// Plain log lines. Standard output lines are written whole with one write(2),
// so lines from different threads never interleave, and reach a pipe or file
// at once.
#pragma once

#include <ctime>
#include <exception>
#include <string>
#include <string_view>

namespace platform {

// Writes `line` and a newline to standard output.
void LogLine(std::string_view line);

// Writes `line` and a newline to standard error (diagnostics of the TLS and
// HTTP layers: failed handshakes, accept errors).
void LogError(std::string_view line);

// A completion handler for co_spawn: a coroutine that ended by an exception
// is told on standard error as "`what`: <the exception's text>", instead of
// vanishing without a trace.
class LogStray {
 public:
  explicit LogStray(std::string_view what) : what_(what) {}
  void operator()(std::exception_ptr error) const;

 private:
  std::string_view what_;
};

// An error's text as log lines give it, with a lower-case first letter:
// "Connection refused" becomes "connection refused".
std::string ReasonText(std::string message);

// "YYYY/MM/DD HH:MM:SS message" in local time, without the newline.
std::string FormatFatalLine(std::time_t when, std::string_view message);

// Writes the fatal line for `message` to standard error and exits with status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace platform
