/*
 * Hashes a byte string with OpenSSL's one-shot digest call and spells each byte of the result as
 * two lower-case hex digits.
 */
#include "support/digest.h"

#include <openssl/evp.h>

namespace testing_support {
namespace {

std::string HexDigest(std::string_view data, const EVP_MD* type) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, type, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: byte 0x3a picks entries 3 and 10, giving "3a".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace

std::string Md5Hex(std::string_view data) { return HexDigest(data, EVP_md5()); }
std::string Sha256Hex(std::string_view data) { return HexDigest(data, EVP_sha256()); }

}  // namespace testing_support
