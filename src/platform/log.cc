/*
 * Writes log lines straight to the standard descriptors, with no stdio buffer to flush. LogLine,
 * LogError and Fatal share one write loop, and LogStray turns a coroutine's exception into a
 * LogError line.
 */
#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

void WriteWholeLine(int fd, std::string_view line) {
  // Text and newline go into one buffer so that a single write can carry both.
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  const char* p = buffer.data();
  size_t left = buffer.size();
  // A write may take only part: after 4 of 10 bytes, `p` moves on by 4 and 6 are left.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void LogLine(std::string_view line) { WriteWholeLine(STDOUT_FILENO, line); }

void LogError(std::string_view line) { WriteWholeLine(STDERR_FILENO, line); }

void LogStray::operator()(std::exception_ptr error) const {
  // A null pointer means the coroutine ended normally.
  if (!error) return;
  std::string text(what_);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text.append(": ").append(e.what());
  } catch (...) {
    text.append(": an exception of unknown type");
  }
  LogError(text);
}

std::string ReasonText(std::string message) {
  // Only ASCII capitals change; an empty message is returned as it is.
  if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z') {
    message[0] = static_cast<char>(message[0] - 'A' + 'a');
  }
  return message;
}

std::string FormatFatalLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[80];  // room for six ints of any value
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp);
  line.push_back(' ');
  line.append(message);
  return line;
}

void Fatal(std::string_view message) {
  WriteWholeLine(STDERR_FILENO, FormatFatalLine(std::time(nullptr), message));
  // Skips static destructors and atexit handlers, which could disturb threads that are still
  // running.
  std::_Exit(1);
}

}  // namespace platform
