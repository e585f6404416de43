// MD5 digests written as 32 lower-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::string Md5Hex(std::string_view data);

}  // namespace platform
