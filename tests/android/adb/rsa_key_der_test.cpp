// The RSA key's outside layouts, checked against a key that openssl made and the public key
// that Debian's adb client derived from it: no answer here comes from the code under test.
#include "android/adb/rsa_key_der.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/android/support/rsa_fixture_key.h"

namespace kavlen {
namespace {

using namespace kavlen::testing;

std::string Base64Decode(const std::string& text) {
  static const std::string digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    std::size_t value = digits.find(c);
    if (value == std::string::npos) continue;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

std::string Base64Encode(const std::uint8_t* data, std::size_t size) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    std::uint32_t chunk = static_cast<std::uint32_t>(data[i]) << 16;
    if (i + 1 < size) chunk |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    if (i + 2 < size) chunk |= data[i + 2];
    out += digits[(chunk >> 18) & 63];
    out += digits[(chunk >> 12) & 63];
    out += i + 1 < size ? digits[(chunk >> 6) & 63] : '=';
    out += i + 2 < size ? digits[chunk & 63] : '=';
  }
  return out;
}

std::string DerOf(const char* pem, const char* label) {
  std::optional<std::string> body = PemBody(pem, label);
  EXPECT_TRUE(body) << label;
  return body ? Base64Decode(*body) : std::string();
}

struct KeyFile {
  const char* name;
  const char* pem;
  const char* label;
};

class RsaKeyFileTest : public ::testing::TestWithParam<KeyFile> {};

TEST_P(RsaKeyFileTest, GivesThePublicKeyThatTheAdbClientDerives) {
  std::optional<RsaPrivateKeyNumbers> key =
      ParseRsaPrivateKeyDer(DerOf(GetParam().pem, GetParam().label));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->modulus.size(), 256u);
  EXPECT_EQ(key->public_exponent, std::string("\x01\x00\x01", 3));
  std::optional<AndroidRsaPublicKey> fields =
      AndroidPublicKeyFields(key->modulus, key->public_exponent);
  ASSERT_TRUE(fields);
  const auto bytes = EncodeAndroidPublicKey(*fields);
  EXPECT_EQ(Base64Encode(bytes.data(), bytes.size()), kFixtureAndroidPublicKey);
}

TEST_P(RsaKeyFileTest, IsWrittenBackAsTheSamePkcs8Bytes) {
  std::optional<RsaPrivateKeyNumbers> key =
      ParseRsaPrivateKeyDer(DerOf(GetParam().pem, GetParam().label));
  ASSERT_TRUE(key);
  EXPECT_EQ(EncodeRsaPrivateKeyPkcs8(*key), DerOf(kFixturePkcs8Pem, "PRIVATE KEY"));
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, RsaKeyFileTest,
                         ::testing::Values(KeyFile{"Pkcs8", kFixturePkcs8Pem, "PRIVATE KEY"},
                                           KeyFile{"Pkcs1", kFixturePkcs1Pem, "RSA PRIVATE KEY"}),
                         [](const ::testing::TestParamInfo<KeyFile>& info) {
                           return std::string(info.param.name);
                         });

TEST(RsaKeyDerTest, RefusesEveryCutAndAnyBytesAfterTheKey) {
  const std::string der = DerOf(kFixturePkcs8Pem, "PRIVATE KEY");
  ASSERT_TRUE(ParseRsaPrivateKeyDer(der));
  for (std::size_t length = 0; length < der.size(); ++length)
    EXPECT_FALSE(ParseRsaPrivateKeyDer(der.substr(0, length))) << length;
  EXPECT_FALSE(ParseRsaPrivateKeyDer(der + '\0'));
}

TEST(RsaKeyDerTest, RefusesAnotherAlgorithmAndAnotherVersion) {
  std::string der = DerOf(kFixturePkcs8Pem, "PRIVATE KEY");
  // The last byte of the rsaEncryption identifier (…1.1.1) made …1.1.2.
  std::size_t oid = der.find(std::string("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 9));
  ASSERT_NE(oid, std::string::npos);
  std::string other = der;
  other[oid + 8] = 0x02;
  EXPECT_FALSE(ParseRsaPrivateKeyDer(other));
  std::string pkcs1 = DerOf(kFixturePkcs1Pem, "RSA PRIVATE KEY");
  // The version INTEGER follows the outer header (4 bytes): 1 means more than two primes.
  ASSERT_EQ(pkcs1.substr(4, 3), std::string("\x02\x01\x00", 3));
  pkcs1[6] = 0x01;
  EXPECT_FALSE(ParseRsaPrivateKeyDer(pkcs1));
}

TEST(RsaKeyDerTest, AnEncryptedOrMissingPemBlockIsNotRead) {
  EXPECT_FALSE(
      PemBody("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: "
              "AES-128-CBC,00\n\nAAAA\n-----END RSA PRIVATE KEY-----\n",
              "RSA PRIVATE KEY"));
  EXPECT_FALSE(PemBody(kFixturePkcs8Pem, "RSA PRIVATE KEY"));
  EXPECT_FALSE(PemBody("-----BEGIN PRIVATE KEY-----\nAAAA\n", "PRIVATE KEY"));
}

TEST(RsaKeyDerTest, OnlyAnOddModulusOfTheKeySizeHasThePhoneLayout) {
  std::optional<RsaPrivateKeyNumbers> key =
      ParseRsaPrivateKeyDer(DerOf(kFixturePkcs8Pem, "PRIVATE KEY"));
  ASSERT_TRUE(key);
  std::string even = key->modulus;
  even.back() = static_cast<char>(even.back() & ~1);
  EXPECT_FALSE(AndroidPublicKeyFields(even, key->public_exponent));
  EXPECT_FALSE(AndroidPublicKeyFields(key->modulus.substr(1), key->public_exponent));
  EXPECT_FALSE(AndroidPublicKeyFields(key->modulus, std::string(5, '\x01')));
}

}  // namespace
}  // namespace kavlen
