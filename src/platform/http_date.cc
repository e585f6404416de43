/*
 * Turns a time into the fixed-length UTC date text of HTTP headers and keeps the latest one per
 * thread, so formatting is repeated only when the second changes.
 */
#include "platform/http_date.h"

#include <cstdio>

namespace platform {

std::string FormatHttpDate(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[40];
  // tm_year counts from 1900 and tm_mon from 0: a `when` of 0 gives "Thu, 01 Jan 1970 00:00:00
  // GMT".
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

std::string_view CurrentHttpDate() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached_text;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached_second = now;
    cached_text = FormatHttpDate(now);
  }
  return cached_text;
}

}  // namespace platform
