// HTTP dates (RFC 9110 section 5.6.7): the "Date" header text, formatted at
// most once a second per thread, and dates read from backend fields.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::string FormatHttpDate(std::time_t when);

// The current date text; valid until the next call on the same thread.
std::string_view CurrentHttpDate();

// The time a date field names, in any of the three forms HTTP allows
// (IMF-fixdate, RFC 850, asctime); nothing when `text` is none of them.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

}  // namespace platform
