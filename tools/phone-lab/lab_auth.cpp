/*
 * Turns a stored ADB public key line into a libcrypto key and checks signatures with it. Parse
 * splits the line, decodes its base64 field, checks the numbers inside against each other and only
 * then builds the EVP key, so Verifies can use the key without checking it again. ReadKeyFile runs
 * Parse on each line that is not blank just to validate it, and hands back the text rather than
 * key objects. RandomToken shares no state with the keys.
 */
#include "tools/phone-lab/lab_auth.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <fstream>

#include "tools/phone-lab/adb_wire.h"

namespace phonelab {
namespace {

// The fields add up as 4 (word count) + 4 (n0inv) + 256 (modulus) + 256 (R² mod n) + 4 (exponent)
// = 524, which puts R² at offset 264 and the exponent at 520.
constexpr std::size_t kLayoutSize = 524;
constexpr std::uint32_t kModulusWords = 64;
constexpr int kModulusBits = 2048;
constexpr std::size_t kModulusBytes = kModulusBits / 8;
constexpr std::size_t kModulusAt = 8;
constexpr std::size_t kSquareAt = kModulusAt + kModulusBytes;
constexpr std::size_t kExponentAt = kSquareAt + kModulusBytes;

// Turns a libcrypto free function into a deleter type for unique_ptr, so that each early return in
// Parse releases what was allocated up to then.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Number = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using NumberContext = std::unique_ptr<BN_CTX, Freer<BN_CTX, BN_CTX_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBuild = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>>;

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Decodes base64 without line breaks; false when `text` is not that.
bool DecodeBase64(std::string_view text, std::string* out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  // Four characters carry three bytes: a 524-byte key is 700 characters, which need room for 525
  // bytes.
  out->assign(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out->data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes, so its result is a multiple of 3. Taking off one
  // byte per trailing '=' gives the real length: 525 - 1 = 524 for a key.
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  out->resize(static_cast<std::size_t>(n) - padding);
  return true;
}

}  // namespace

// Owns the EVP_PKEY. Defining it here keeps libcrypto's types out of the header.
struct PhoneKey::Crypto {
  ~Crypto() { EVP_PKEY_free(key); }
  EVP_PKEY* key = nullptr;
};

// Defaulted here because unique_ptr can delete a Crypto only where that type is complete.
PhoneKey::~PhoneKey() = default;

std::shared_ptr<const PhoneKey> PhoneKey::Parse(std::string_view line, std::string* error) {
  while (!line.empty() && (line.back() == '\0' || line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  // Only the first space splits the line, so a comment may hold more of them. Without a space,
  // substr(0, npos) takes the whole line as the key.
  const std::size_t space = line.find(' ');
  const std::string_view encoded = line.substr(0, space);
  const std::string_view comment =
      space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  std::string layout;
  if (!DecodeBase64(encoded, &layout)) {
    *error = "the key is not base64";
    return nullptr;
  }
  // The exact size keeps the fixed-offset reads below in bounds; the last one covers bytes 520 to
  // 523.
  if (layout.size() != kLayoutSize) {
    *error = "the key has " + std::to_string(layout.size()) + " bytes instead of 524";
    return nullptr;
  }
  const unsigned char* bytes = Bytes(layout);
  if (ReadLe32(bytes) != kModulusWords) {
    *error = "the key's word count is " + std::to_string(ReadLe32(bytes)) + " instead of 64";
    return nullptr;
  }
  Number n(BN_lebin2bn(bytes + kModulusAt, kModulusBytes, nullptr));
  Number rr(BN_lebin2bn(bytes + kSquareAt, kModulusBytes, nullptr));
  Number e(BN_new());
  Number two(BN_new());
  Number power(BN_new());
  Number expected_rr(BN_new());
  NumberContext context(BN_CTX_new());
  if (!n || !rr || !e || !two || !power || !expected_rr || !context) {
    *error = "out of memory";
    return nullptr;
  }
  // Exactly 2048 bits means that the top bit is set. An even modulus would have no inverse modulo
  // 2^32, so n0inv could not exist.
  if (BN_num_bits(n.get()) != kModulusBits || !BN_is_odd(n.get())) {
    *error = "the modulus is not an odd 2048-bit number";
    return nullptr;
  }
  const std::uint32_t exponent = ReadLe32(bytes + kExponentAt);
  if (exponent != 3 && exponent != 65537) {
    *error = "the exponent " + std::to_string(exponent) + " is neither 3 nor 65537";
    return nullptr;
  }
  // n0inv is -1/n modulo 2^32: times the modulus's lowest word it gives all ones.
  const std::uint32_t n0inv = ReadLe32(bytes + 4);
  // The product wraps modulo 2^32. For a lowest word of 3, n0inv has to be 0x55555555, since 3 *
  // 0x55555555 = 0xFFFFFFFF.
  if (static_cast<std::uint32_t>(n0inv * ReadLe32(bytes + kModulusAt)) != 0xFFFFFFFFu) {
    *error = "n0inv does not belong to the modulus";
    return nullptr;
  }
  // R² mod n with R = 2^2048 is 2^4096 mod n.
  BN_set_word(two.get(), 2);
  BN_set_word(power.get(), 2 * kModulusBits);
  if (!BN_set_word(e.get(), exponent) ||
      !BN_mod_exp(expected_rr.get(), two.get(), power.get(), n.get(), context.get())) {
    *error = "the key's numbers cannot be checked";
    return nullptr;
  }
  // BN_mod_exp gives a result below n, so a stored R² that was not fully reduced is refused too.
  if (BN_cmp(rr.get(), expected_rr.get()) != 0) {
    *error = "R^2 mod n does not belong to the modulus";
    return nullptr;
  }

  // The builder keeps pointers to n and e until OSSL_PARAM_BLD_to_param copies them, so both must
  // outlive that call.
  ParamBuild build(OSSL_PARAM_BLD_new());
  Params params;
  if (build && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) &&
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    params.reset(OSSL_PARAM_BLD_to_param(build.get()));
  }
  KeyContext from_data(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !from_data || EVP_PKEY_fromdata_init(from_data.get()) <= 0 ||
      EVP_PKEY_fromdata(from_data.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    ERR_clear_error();
    *error = "libcrypto does not take the key";
    return nullptr;
  }
  // The constructor is private, which std::make_shared could not reach.
  std::shared_ptr<PhoneKey> key(new PhoneKey());
  key->crypto_ = std::make_unique<Crypto>();
  key->crypto_->key = made;
  key->encoded_ = std::string(encoded);
  key->comment_ = std::string(comment);
  return key;
}

// The token goes in as the digest itself and is not hashed again; its 20 bytes are the length of a
// SHA-1 digest. EVP_PKEY_verify gives 1 for a match and 0 or a negative number otherwise, hence
// the comparison with 1.
bool PhoneKey::Verifies(std::string_view token, std::string_view signature) const {
  KeyContext context(EVP_PKEY_CTX_new(crypto_->key, nullptr));
  const bool ok =
      context && EVP_PKEY_verify_init(context.get()) > 0 &&
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) > 0 &&
      EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha1()) > 0 &&
      EVP_PKEY_verify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                      signature.size(), reinterpret_cast<const unsigned char*>(token.data()),
                      token.size()) == 1;
  // A signature that does not match can leave entries in the thread's error queue, where later
  // libcrypto calls would find them.
  ERR_clear_error();
  return ok;
}

// Lines are appended as they pass, so after a failure `lines` still holds those before the bad
// one. A file with no keys at all succeeds and adds nothing.
bool ReadKeyFile(const std::string& path, std::vector<std::string>* lines, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank lines count too, so that the number in the message matches what an editor shows.
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string why;
    if (!PhoneKey::Parse(line, &why)) {
      *error = path + " line " + std::to_string(number) + ": " + why;
      return false;
    }
    lines->push_back(line);
  }
  return true;
}

std::string RandomToken() {
  std::string token(kTokenSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(token.data()), static_cast<int>(kTokenSize)) !=
      1) {
    // Without the generator a phone would refuse to run; the lab stops rather than send a
    // token anyone could predict.
    std::abort();
  }
  return token;
}

}  // namespace phonelab
