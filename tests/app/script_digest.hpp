#pragma once
// The policy's form of a script digest, computed here independently of the build
// tool so that a wrong digest in the served policy shows.

#include <sodium.h>

#include <string>

namespace app_test {

inline std::string sha256_source(const std::string& bytes) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, hash, sizeof hash, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + text + "'";
}

}  // namespace app_test
