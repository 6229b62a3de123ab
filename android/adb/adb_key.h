// The user's ADB key: the RSA key with which a phone makes the computer prove itself before it
// accepts ADB. It is the key the standard Android tools keep (adbkey in the user's .android
// folder, adbkey.pub beside it), so that a phone that already trusts this computer's tools
// trusts the program too, and a key the program made serves those tools as well.
//
// The RSA work is libcrypto's on Linux (adb_key_openssl.cpp) and the system's CNG on Windows
// (adb_key_cng.cpp). Written here by hand is only the layout of the public key as a phone
// stores it, which no library provides (and, for CNG, the key file's DER: rsa_key_der.h). The
// private key, the signatures and the device's tokens never reach a trace or the screen.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavlen {

inline constexpr int kAdbKeyBits = 2048;
inline constexpr std::uint32_t kAdbKeyExponent = 65537;
// The public key as a phone stores it: word count, n0inv, modulus, R² mod n, exponent.
inline constexpr std::uint32_t kAndroidPublicKeyWords = kAdbKeyBits / 32;
inline constexpr std::size_t kAndroidPublicKeySize = 4 + 4 + 256 + 256 + 4;
inline constexpr char kAdbKeyFileName[] = "adbkey";
inline constexpr char kAdbPublicKeyFileName[] = "adbkey.pub";

class AdbKey {
 public:
  virtual ~AdbKey() = default;
  // RSA PKCS#1 v1.5 signature with SHA-1's DigestInfo over the device's token. The token is
  // signed as it is, as the digest itself: it is not hashed again. False when the token is
  // not kAdbAuthTokenSize bytes or the signature could not be made.
  virtual bool Sign(const std::uint8_t* token, std::size_t length,
                    std::vector<std::uint8_t>* signature) const = 0;
  // The public key in the phone's layout, base64 without line breaks.
  virtual std::string AndroidPublicKey() const = 0;
};

// The public key's fields as the phone reads them; the byte strings are little-endian.
struct AndroidRsaPublicKey {
  std::uint32_t n0inv = 0;  // -1 / n mod 2^32, for the phone's Montgomery multiplication
  std::array<std::uint8_t, kAdbKeyBits / 8> modulus{};
  std::array<std::uint8_t, kAdbKeyBits / 8> rr{};  // R² mod n, R = 2^2048
  std::uint32_t exponent = 0;
};
std::array<std::uint8_t, kAndroidPublicKeySize> EncodeAndroidPublicKey(
    const AndroidRsaPublicKey& key);

// The cryptography's side. A key read from PEM text (an RSA private key of kAdbKeyBits bits, as
// PKCS#8 or in the older RSA form), or null. Encrypted keys are not read: there is no one to
// ask for a password.
std::unique_ptr<AdbKey> AdbKeyFromPem(std::string_view pem);
// A new key of kAdbKeyBits bits with exponent 65537; its private key goes to `pem` (PKCS#8,
// as the standard tools write it). Null when none could be made.
std::unique_ptr<AdbKey> GenerateAdbKey(std::string* pem);
// Overwrites a secret's bytes before the text is given up.
void WipeSecret(std::string* text);

// Where the key is kept: AdbKeyFolder when set (tests, the command line); else the folder
// ANDROID_USER_HOME names, as for the current Android tools; else .android in the user's home.
// Set before the link starts.
extern std::string AdbKeyFolder;
// The folder in force, or empty when there is none (no home folder).
std::string CurrentAdbKeyFolder();

// The run's key: read from the key folder, or made on first use and kept there with
// owner-only permissions (adbkey and adbkey.pub; missing folders are made owner-only too). An
// existing adbkey that cannot be read is left as it is. Null when there is no key; a trace
// names the file and why. Called on the link supervisor thread.
const AdbKey* UserAdbKey();
// "<public key> <user>@<host>", as adbkey.pub holds it and as the phone shows its user.
std::string AdbPublicKeyLine(const AdbKey& key);
// Drops the key read so far, so that the next UserAdbKey looks at the folder again (tests).
void ForgetUserAdbKey();

// The operating system's part, in the platform files of this build.
namespace platform {
// The user's home folder, or empty.
std::string UserHomeFolder();
// "user@host" as the system names them; either part may be empty when unknown.
std::string UserAndHostName();
// Makes `path` and the folders above it that are missing, each readable by the user alone.
// True when `path` is a folder afterwards; a folder that existed keeps its permissions.
bool MakeOwnerOnlyFolder(const std::string& path);
enum class NewFileResult { kCreated, kExists, kFailed };
// Writes a file that only the user may read, complete or not at all: `path` never shows half
// the bytes, and an existing file is never replaced.
NewFileResult CreateOwnerOnlyFile(const std::string& path, std::string_view bytes);
}  // namespace platform

}  // namespace kavlen
