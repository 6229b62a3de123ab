// The phone's side of ADB authentication, written for the lab on its own with libcrypto: the
// keys the phone trusts, the random tokens it sends, and the check of a host's signature.
//
// A key is one line as adbkey.pub and the phone's adb_keys hold it: the public key in the
// phone's layout (524 bytes: word count 64, n0inv, modulus little-endian, R² mod n
// little-endian, exponent), base64, then optionally a space and a comment (user@host). A
// phone's arithmetic relies on n0inv and R² mod n as the host computed them, so the lab
// checks both against the modulus and refuses a key whose numbers disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace phonelab {

// AUTH kinds, in arg0.
inline constexpr std::uint32_t kAuthToken = 1;
inline constexpr std::uint32_t kAuthSignature = 2;
inline constexpr std::uint32_t kAuthRsaPublicKey = 3;
inline constexpr std::size_t kTokenSize = 20;

class PhoneKey {
 public:
  // Reads one key line (a trailing NUL, CR or LF is allowed). Null with the reason in `error`
  // when it is not a well-formed 2048-bit key in the phone's layout.
  static std::shared_ptr<const PhoneKey> Parse(std::string_view line, std::string* error);
  ~PhoneKey();

  // True when `signature` is the key's PKCS#1 v1.5 signature with SHA-1's DigestInfo over
  // `token` taken as the digest, which is what a phone checks.
  bool Verifies(std::string_view token, std::string_view signature) const;
  // The base64 field: the key itself, without the comment.
  const std::string& encoded() const { return encoded_; }
  const std::string& comment() const { return comment_; }
  // "encoded comment", as the line is stored.
  std::string Line() const { return comment_.empty() ? encoded_ : encoded_ + " " + comment_; }

 private:
  struct Crypto;
  PhoneKey() = default;
  std::string encoded_;
  std::string comment_;
  std::unique_ptr<Crypto> crypto_;
};

// Every key line of an adbkey.pub or adb_keys file (blank lines are skipped). False with the
// reason when the file cannot be read or a line is not a key.
bool ReadKeyFile(const std::string& path, std::vector<std::string>* lines, std::string* error);

// kTokenSize bytes from libcrypto's random generator.
std::string RandomToken();

}  // namespace phonelab
