// The hashing library that start-up binds by name: `hashstring` gives the lowercase hex SHA-1
// of a NUL-terminated text. The result lives in a per-thread buffer that the caller does not
// free; it stays valid until the same thread hashes again, and it is the caller's to overwrite
// (a caller that keeps no digest wipes it once read). The library keeps no copy of its own.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

extern "C" __attribute__((visibility("default"))) const char* hashstring(const char* text) {
  static thread_local char hex[2 * EVP_MAX_MD_SIZE + 1];
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  hex[0] = '\0';
  if (!text || EVP_Digest(text, std::strlen(text), digest, &length, EVP_sha1(), nullptr) != 1) {
    return hex;
  }
  static const char digits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    hex[2 * i] = digits[digest[i] >> 4];
    hex[2 * i + 1] = digits[digest[i] & 15];
  }
  hex[2 * length] = '\0';
  OPENSSL_cleanse(digest, sizeof digest);
  return hex;
}
