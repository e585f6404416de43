#include "platform/http_date.h"

#include <cstdio>
#include <time.h>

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

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  // Day and month names are read in the "C" locale, which the server never
  // leaves; a form matches only when it takes the whole text.
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // Sun, 06 Nov 1994 08:49:37 GMT
      "%A, %d-%b-%y %H:%M:%S GMT",  // Sunday, 06-Nov-94 08:49:37 GMT
      "%a %b %e %H:%M:%S %Y",       // Sun Nov  6 08:49:37 1994
  };
  if (text.size() > 64) return std::nullopt;
  const std::string terminated(text);
  for (const char* form : kForms) {
    std::tm utc{};
    const char* end = strptime(terminated.c_str(), form, &utc);
    if (end != nullptr && *end == '\0') return timegm(&utc);
  }
  return std::nullopt;
}

}  // namespace platform
