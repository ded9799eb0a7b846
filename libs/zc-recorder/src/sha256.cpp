/*
 * Hashes the whole buffer with one OpenSSL call and spells each digest byte as two hex digits,
 * throwing zc_core::Error when the call fails.
 */
#include "sha256.hpp"

#include <openssl/evp.h>

#include "zc_core/error.hpp"

namespace zc_recorder {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw zc_core::Error("sha256: digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * len, '0');
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: 0xA7 becomes 'a', then '7'.
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace zc_recorder
