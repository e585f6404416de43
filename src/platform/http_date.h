// The "Date" header text (RFC 9110 IMF-fixdate), formatted at most once a
// second per thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace platform {

std::string FormatHttpDate(std::time_t when);

// The current date text; valid until the next call on the same thread.
std::string_view CurrentHttpDate();

}  // namespace platform
