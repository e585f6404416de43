// Hex digests computed with OpenSSL directly, independently of the server's
// own MD5 helper, so a test can check the keys and bodies it produces.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// Lower-case hexadecimal digests of `data`.
std::string Md5Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);

}  // namespace testing_support
