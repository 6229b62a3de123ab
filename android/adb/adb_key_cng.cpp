// The ADB key's RSA work with the system's own cryptography (CNG): making a key, reading and
// writing it as the PEM text the standard Android tools keep, and the signature over a
// device's token. The key's outside layouts (DER, the phone's public key) are the portable
// rsa_key_der.cpp's; CNG takes and gives the key's numbers in its own blobs.
#include <windows.h>

#include <bcrypt.h>
#include <wincrypt.h>

#include <cstring>
#include <string>
#include <vector>

#include "android/adb/adb.h"
#include "android/adb/adb_key.h"
#include "android/adb/rsa_key_der.h"

namespace kavlen {
namespace {

constexpr ULONG kKeyBytes = kAdbKeyBits / 8;

void Wipe(std::string* bytes) {
  if (!bytes->empty()) SecureZeroMemory(bytes->data(), bytes->size());
  bytes->clear();
}

void Wipe(RsaPrivateKeyNumbers* key) {
  for (std::string* field :
       {&key->modulus, &key->public_exponent, &key->private_exponent, &key->prime1, &key->prime2,
        &key->exponent1, &key->exponent2, &key->coefficient})
    Wipe(field);
}

class Algorithm {
 public:
  Algorithm() {
    if (BCryptOpenAlgorithmProvider(&handle_, BCRYPT_RSA_ALGORITHM, nullptr, 0) < 0)
      handle_ = nullptr;
  }
  ~Algorithm() {
    if (handle_) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

struct DestroyKey {
  void operator()(void* key) const { BCryptDestroyKey(key); }
};
using Key = std::unique_ptr<void, DestroyKey>;

// Number text of a fixed width, big-endian with leading zeros, as CNG's blobs lay it out.
std::string Padded(const std::string& number, std::size_t width) {
  if (number.size() >= width) return number.substr(number.size() - width);
  return std::string(width - number.size(), '\0') + number;
}

std::string Trimmed(std::string_view number) {
  std::size_t zeros = 0;
  while (zeros < number.size() && number[zeros] == '\0') ++zeros;
  return std::string(number.substr(zeros));
}

Key ImportKey(const Algorithm& algorithm, const RsaPrivateKeyNumbers& numbers) {
  const ULONG modulus = static_cast<ULONG>(numbers.modulus.size());
  const ULONG prime = static_cast<ULONG>(std::max(numbers.prime1.size(), numbers.prime2.size()));
  BCRYPT_RSAKEY_BLOB header{};
  header.Magic = BCRYPT_RSAPRIVATE_MAGIC;
  header.BitLength = modulus * 8;
  header.cbPublicExp = static_cast<ULONG>(numbers.public_exponent.size());
  header.cbModulus = modulus;
  header.cbPrime1 = prime;
  header.cbPrime2 = prime;
  std::string blob(reinterpret_cast<const char*>(&header), sizeof header);
  blob += numbers.public_exponent + numbers.modulus + Padded(numbers.prime1, prime) +
          Padded(numbers.prime2, prime);
  BCRYPT_KEY_HANDLE key = nullptr;
  NTSTATUS status = BCryptImportKeyPair(algorithm.get(), nullptr, BCRYPT_RSAPRIVATE_BLOB, &key,
                                        reinterpret_cast<PUCHAR>(blob.data()),
                                        static_cast<ULONG>(blob.size()), 0);
  Wipe(&blob);
  return status < 0 ? nullptr : Key(key);
}

// The key's numbers from CNG's full private blob.
std::optional<RsaPrivateKeyNumbers> ExportKey(BCRYPT_KEY_HANDLE key) {
  ULONG size = 0;
  if (BCryptExportKey(key, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, nullptr, 0, &size, 0) < 0)
    return std::nullopt;
  std::string blob(size, '\0');
  if (BCryptExportKey(key, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB,
                      reinterpret_cast<PUCHAR>(blob.data()), size, &size, 0) < 0 ||
      size < sizeof(BCRYPT_RSAKEY_BLOB)) {
    Wipe(&blob);
    return std::nullopt;
  }
  BCRYPT_RSAKEY_BLOB header;
  std::memcpy(&header, blob.data(), sizeof header);
  // Exponent, modulus, p, q, dp, dq, qinv, d.
  const ULONG widths[] = {header.cbPublicExp, header.cbModulus, header.cbPrime1, header.cbPrime2,
                          header.cbPrime1,    header.cbPrime2,  header.cbPrime1, header.cbModulus};
  std::size_t total = sizeof header;
  for (ULONG w : widths) total += w;
  if (total > size) {
    Wipe(&blob);
    return std::nullopt;
  }
  RsaPrivateKeyNumbers numbers;
  std::string* fields[] = {&numbers.public_exponent, &numbers.modulus,         &numbers.prime1,
                           &numbers.prime2,          &numbers.exponent1,       &numbers.exponent2,
                           &numbers.coefficient,     &numbers.private_exponent};
  std::size_t at = sizeof header;
  for (int i = 0; i < 8; ++i) {
    *fields[i] = Trimmed(std::string_view(blob).substr(at, widths[i]));
    at += widths[i];
  }
  Wipe(&blob);
  return numbers;
}

std::string Base64(const std::string& bytes, DWORD flags) {
  DWORD size = 0;
  if (!CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.data()),
                            static_cast<DWORD>(bytes.size()), flags, nullptr, &size))
    return {};
  std::string text(size, '\0');
  if (!CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.data()),
                            static_cast<DWORD>(bytes.size()), flags, text.data(), &size))
    return {};
  text.resize(size);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::optional<std::string> FromBase64(const std::string& text) {
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                            nullptr, &size, nullptr, nullptr))
    return std::nullopt;
  std::string bytes(size, '\0');
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(bytes.data()), &size, nullptr, nullptr)) {
    Wipe(&bytes);
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
}

class CngAdbKey : public AdbKey {
 public:
  CngAdbKey(Key key, std::string public_key)
      : key_(std::move(key)), public_key_(std::move(public_key)) {}

  bool Sign(const std::uint8_t* token, std::size_t length,
            std::vector<std::uint8_t>* signature) const override {
    signature->clear();
    if (length != kAdbAuthTokenSize) return false;
    // The token is taken as the SHA-1 digest and wrapped in SHA-1's DigestInfo, which is what
    // the phone checks.
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA1_ALGORITHM};
    ULONG size = 0;
    if (BCryptSignHash(key_.get(), &padding, const_cast<PUCHAR>(token), static_cast<ULONG>(length),
                       nullptr, 0, &size, BCRYPT_PAD_PKCS1) < 0)
      return false;
    signature->resize(size);
    if (BCryptSignHash(key_.get(), &padding, const_cast<PUCHAR>(token), static_cast<ULONG>(length),
                       signature->data(), size, &size, BCRYPT_PAD_PKCS1) < 0) {
      signature->clear();
      return false;
    }
    signature->resize(size);
    return true;
  }

  std::string AndroidPublicKey() const override { return public_key_; }

 private:
  Key key_;
  std::string public_key_;
};

std::unique_ptr<AdbKey> MakeAdbKey(const Algorithm& algorithm, RsaPrivateKeyNumbers* numbers) {
  std::optional<AndroidRsaPublicKey> fields =
      AndroidPublicKeyFields(numbers->modulus, numbers->public_exponent);
  Key key = fields ? ImportKey(algorithm, *numbers) : nullptr;
  if (!key) return nullptr;
  const std::array<std::uint8_t, kAndroidPublicKeySize> bytes = EncodeAndroidPublicKey(*fields);
  std::string public_key =
      Base64(std::string(bytes.begin(), bytes.end()), CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF);
  if (public_key.empty()) return nullptr;
  return std::make_unique<CngAdbKey>(std::move(key), std::move(public_key));
}

}  // namespace

std::unique_ptr<AdbKey> AdbKeyFromPem(std::string_view pem) {
  Algorithm algorithm;
  if (!algorithm.get()) return nullptr;
  std::optional<std::string> body = PemBody(pem, "PRIVATE KEY");
  if (!body) body = PemBody(pem, "RSA PRIVATE KEY");
  if (!body) return nullptr;
  std::optional<std::string> der = FromBase64(*body);
  Wipe(&*body);
  if (!der) return nullptr;
  std::optional<RsaPrivateKeyNumbers> numbers = ParseRsaPrivateKeyDer(*der);
  Wipe(&*der);
  if (!numbers || numbers->modulus.size() != kKeyBytes) return nullptr;
  std::unique_ptr<AdbKey> key = MakeAdbKey(algorithm, &*numbers);
  Wipe(&*numbers);
  return key;
}

std::unique_ptr<AdbKey> GenerateAdbKey(std::string* pem) {
  pem->clear();
  Algorithm algorithm;
  BCRYPT_KEY_HANDLE made = nullptr;
  if (!algorithm.get() || BCryptGenerateKeyPair(algorithm.get(), &made, kAdbKeyBits, 0) < 0)
    return nullptr;
  Key key(made);
  if (BCryptFinalizeKeyPair(made, 0) < 0) return nullptr;
  std::optional<RsaPrivateKeyNumbers> numbers = ExportKey(made);
  if (!numbers) return nullptr;
  std::unique_ptr<AdbKey> adb_key;
  if (Trimmed(numbers->public_exponent) == std::string("\x01\x00\x01", 3)) {
    std::string der = EncodeRsaPrivateKeyPkcs8(*numbers);
    std::string body = Base64(der, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCR);
    Wipe(&der);
    if (!body.empty()) {
      adb_key = MakeAdbKey(algorithm, &*numbers);
      if (adb_key) *pem = "-----BEGIN PRIVATE KEY-----\n" + body + "-----END PRIVATE KEY-----\n";
    }
    Wipe(&body);
  }
  Wipe(&*numbers);
  return adb_key;
}

void WipeSecret(std::string* text) {
  Wipe(text);
}

}  // namespace kavlen
