// The RSA private key's outside layouts, for platforms whose cryptography takes the key's
// numbers rather than its files (CNG on Windows): PKCS#1 RSAPrivateKey and its PKCS#8
// wrapping in DER, as the standard Android tools write adbkey; and the numbers of the public
// key in the phone's layout (n0inv and R² mod n), computed from the modulus.
//
// Numbers are unsigned big-endian byte strings without leading zero bytes. The key's bytes
// are secrets: holders wipe them when done (WipeSecret).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "android/adb/adb_key.h"

namespace kavlen {

struct RsaPrivateKeyNumbers {
  std::string modulus;           // n
  std::string public_exponent;   // e
  std::string private_exponent;  // d
  std::string prime1;            // p
  std::string prime2;            // q
  std::string exponent1;         // d mod (p-1)
  std::string exponent2;         // d mod (q-1)
  std::string coefficient;       // q^-1 mod p
};

// Reads a private key from DER: PKCS#8 PrivateKeyInfo holding an rsaEncryption key, or a bare
// PKCS#1 RSAPrivateKey. Nothing when the bytes are anything else, are cut short, carry bytes
// after the key, or name a key of more than one prime pair.
std::optional<RsaPrivateKeyNumbers> ParseRsaPrivateKeyDer(std::string_view der);
// The key as PKCS#8 PrivateKeyInfo in DER.
std::string EncodeRsaPrivateKeyPkcs8(const RsaPrivateKeyNumbers& key);

// The body of a PEM block with the given label ("PRIVATE KEY", "RSA PRIVATE KEY"): the base64
// text between its lines, without the line breaks. Nothing when there is no such block, or
// when it carries headers (an encrypted key).
std::optional<std::string> PemBody(std::string_view pem, std::string_view label);

// The public key's fields in the phone's layout from a kAdbKeyBits-bit odd modulus and an
// exponent of at most 32 bits; nothing for any other key.
std::optional<AndroidRsaPublicKey> AndroidPublicKeyFields(std::string_view modulus,
                                                          std::string_view exponent);

}  // namespace kavlen
