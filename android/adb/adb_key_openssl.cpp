// The ADB key's RSA work, done by libcrypto: reading and writing the PEM private key, making a
// new key, the signature over a device's token, and the numbers of the public key in the
// phone's layout (n0inv and R² mod n, computed with BIGNUM).
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "android/adb/adb.h"
#include "android/adb/adb_key.h"

namespace kavlen {
namespace {

struct FreeKey {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct FreeKeyContext {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct FreeBio {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct FreeNumber {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct FreeNumberContext {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, FreeKeyContext>;
using Bio = std::unique_ptr<BIO, FreeBio>;
using Number = std::unique_ptr<BIGNUM, FreeNumber>;
using NumberContext = std::unique_ptr<BN_CTX, FreeNumberContext>;

constexpr int kKeyBytes = kAdbKeyBits / 8;

// An encrypted key would need a password, and there is no one to ask: it is not read.
int NoPassword(char*, int, int, void*) {
  return -1;
}

Number KeyNumber(const EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return nullptr;
  return Number(value);
}

// The public key in the phone's layout, base64; empty when the key does not fit it.
std::string AndroidPublicKeyOf(const EVP_PKEY* key) {
  Number n = KeyNumber(key, OSSL_PKEY_PARAM_RSA_N);
  Number e = KeyNumber(key, OSSL_PKEY_PARAM_RSA_E);
  NumberContext context(BN_CTX_new());
  Number word(BN_new());  // 2^32
  Number r(BN_new());     // 2^2048
  Number rr(BN_new());
  if (!n || !e || !context || !word || !r || !rr) return {};
  if (BN_num_bits(n.get()) != kAdbKeyBits || !BN_is_odd(n.get()) || BN_num_bits(e.get()) > 32)
    return {};
  AndroidRsaPublicKey fields;
  if (!BN_set_bit(word.get(), 32)) return {};
  Number inverse(BN_mod_inverse(nullptr, n.get(), word.get(), context.get()));
  if (!inverse) return {};
  fields.n0inv = 0u - static_cast<std::uint32_t>(BN_get_word(inverse.get()));
  if (!BN_set_bit(r.get(), kAdbKeyBits) || !BN_mod_sqr(rr.get(), r.get(), n.get(), context.get()))
    return {};
  if (BN_bn2lebinpad(n.get(), fields.modulus.data(), kKeyBytes) != kKeyBytes ||
      BN_bn2lebinpad(rr.get(), fields.rr.data(), kKeyBytes) != kKeyBytes)
    return {};
  fields.exponent = static_cast<std::uint32_t>(BN_get_word(e.get()));
  const std::array<std::uint8_t, kAndroidPublicKeySize> bytes = EncodeAndroidPublicKey(fields);
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                               static_cast<int>(bytes.size()));
  text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return text;
}

class OpenSslAdbKey : public AdbKey {
 public:
  OpenSslAdbKey(Key key, std::string public_key)
      : key_(std::move(key)), public_key_(std::move(public_key)) {}

  bool Sign(const std::uint8_t* token, std::size_t length,
            std::vector<std::uint8_t>* signature) const override {
    signature->clear();
    if (length != kAdbAuthTokenSize) return false;
    KeyContext context(EVP_PKEY_CTX_new(key_.get(), nullptr));
    std::size_t size = 0;
    // With SHA-1 named as the digest, the token is taken as the digest and wrapped in
    // SHA-1's DigestInfo, which is what the phone checks.
    if (!context || EVP_PKEY_sign_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha1()) <= 0 ||
        EVP_PKEY_sign(context.get(), nullptr, &size, token, length) <= 0) {
      ERR_clear_error();
      return false;
    }
    signature->resize(size);
    if (EVP_PKEY_sign(context.get(), signature->data(), &size, token, length) <= 0) {
      ERR_clear_error();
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

std::unique_ptr<AdbKey> MakeAdbKey(Key key) {
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA") || EVP_PKEY_get_bits(key.get()) != kAdbKeyBits)
    return nullptr;
  std::string public_key = AndroidPublicKeyOf(key.get());
  if (public_key.empty()) return nullptr;
  return std::make_unique<OpenSslAdbKey>(std::move(key), std::move(public_key));
}

}  // namespace

std::unique_ptr<AdbKey> AdbKeyFromPem(std::string_view pem) {
  Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return nullptr;
  Key key(PEM_read_bio_PrivateKey(in.get(), nullptr, NoPassword, nullptr));
  std::unique_ptr<AdbKey> adb_key = MakeAdbKey(std::move(key));
  ERR_clear_error();
  return adb_key;
}

std::unique_ptr<AdbKey> GenerateAdbKey(std::string* pem) {
  pem->clear();
  KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  Number exponent(BN_new());
  EVP_PKEY* made = nullptr;
  if (!context || !exponent || !BN_set_word(exponent.get(), kAdbKeyExponent) ||
      EVP_PKEY_keygen_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), kAdbKeyBits) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) <= 0 ||
      EVP_PKEY_generate(context.get(), &made) <= 0) {
    ERR_clear_error();
    return nullptr;
  }
  Key key(made);
  // Secure memory: the BIO's buffer is cleared when it is freed.
  Bio out(BIO_new(BIO_s_secmem()));
  if (!out ||
      PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  char* text = nullptr;
  long length = BIO_get_mem_data(out.get(), &text);
  if (length <= 0 || !text) return nullptr;
  std::unique_ptr<AdbKey> adb_key = MakeAdbKey(std::move(key));
  if (adb_key) pem->assign(text, static_cast<std::size_t>(length));
  return adb_key;
}

void WipeSecret(std::string* text) {
  if (!text->empty()) OPENSSL_cleanse(text->data(), text->size());
  text->clear();
}

}  // namespace kavlen
