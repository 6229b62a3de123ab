// sha1.dll, the hashing library that start-up binds by name: `hashstring` gives the lowercase
// hex SHA-1 of a NUL-terminated text, computed with the system's own cryptography (CNG). The
// result lives in a per-thread buffer that the caller does not free; it stays valid until the
// same thread hashes again, and it is the caller's to overwrite (a caller that keeps no digest
// wipes it once read). The library keeps no copy of its own. An empty text is the answer when
// hashing fails.
#include <windows.h>

#include <bcrypt.h>

#include <cstring>

namespace {

constexpr unsigned long kSha1Length = 20;

bool Sha1(const char* text, unsigned char (&digest)[kSha1Length]) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0) < 0) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool done = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
  if (done) {
    // CNG takes at most 4 GiB per call; a longer text is fed in pieces.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    std::size_t left = std::strlen(text);
    while (done && left > 0) {
      ULONG piece = left > 0x40000000u ? 0x40000000u : static_cast<ULONG>(left);
      done = BCryptHashData(hash, const_cast<PUCHAR>(p), piece, 0) >= 0;
      p += piece;
      left -= piece;
    }
    done = done && BCryptFinishHash(hash, digest, kSha1Length, 0) >= 0;
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return done;
}

}  // namespace

extern "C" __declspec(dllexport) const char* hashstring(const char* text) {
  static thread_local char hex[2 * kSha1Length + 1];
  hex[0] = '\0';
  unsigned char digest[kSha1Length];
  if (!text || !Sha1(text, digest)) return hex;
  static const char digits[] = "0123456789abcdef";
  for (unsigned long i = 0; i < kSha1Length; ++i) {
    hex[2 * i] = digits[digest[i] >> 4];
    hex[2 * i + 1] = digits[digest[i] & 15];
  }
  hex[2 * kSha1Length] = '\0';
  SecureZeroMemory(digest, sizeof digest);
  return hex;
}
