// The ADB key file's DER as the Windows build reads it, fed with any bytes: whatever it holds,
// the reader must stay inside it, and a key it accepts must write back as DER that reads as
// the same key.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "android/adb/rsa_key_der.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<kavlen::RsaPrivateKeyNumbers> key = kavlen::ParseRsaPrivateKeyDer(bytes);
  if (key) {
    std::optional<kavlen::RsaPrivateKeyNumbers> again =
        kavlen::ParseRsaPrivateKeyDer(kavlen::EncodeRsaPrivateKeyPkcs8(*key));
    if (!again || again->modulus != key->modulus || again->coefficient != key->coefficient)
      std::abort();
    kavlen::AndroidPublicKeyFields(key->modulus, key->public_exponent);
  }
  kavlen::PemBody(bytes, "PRIVATE KEY");
  return 0;
}
