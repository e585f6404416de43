#include "platform/md5.h"

// The one-shot MD5() goes straight to the hash; through EVP, fetching and
// initialising a digest context costs more than hashing a short path. It is
// deprecated in OpenSSL 3 along with the other low-level digest calls, but
// still built, and MD5 here names files and traces, it protects nothing.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

namespace platform {

std::string Md5Hex(std::string_view data) {
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * MD5_DIGEST_LENGTH, '0');
  for (size_t i = 0; i < MD5_DIGEST_LENGTH; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace platform
