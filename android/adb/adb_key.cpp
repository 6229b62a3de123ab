// Which ADB key the program uses and where it is kept. The key is looked for only when a phone
// asks for it, so that a phone without authentication never makes the program touch the
// user's key folder. A key is made only where none exists: a key file that is there but
// cannot be used may be the one the user's phones trust, so it is never replaced.
#include "android/adb/adb_key.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "base/platform.h"
#include "base/trace.h"

namespace kavlen {

std::string AdbKeyFolder;

namespace {

// A PEM private key is under 4 KiB; anything far larger is not one.
constexpr std::uintmax_t kKeyFileLimit = 64 * 1024;
// The comment after the key names this computer to the phone's user; a line of adb_keys on
// the phone holds one key, so the comment must not break the line.
constexpr std::size_t kCommentLimit = 255;

std::mutex key_lock;
std::unique_ptr<AdbKey> user_key;  // guarded by key_lock
std::string user_key_folder;       // the folder user_key came from; guarded by key_lock
std::string failed_folder;         // the folder last traced as giving no key; guarded by key_lock

void PutLe32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::string InFolder(const std::string& folder, const char* name) {
  return folder + PathSeparator() + name;
}

enum class FileRead { kRead, kMissing, kFailed };

FileRead ReadSmallFile(const std::string& path, std::string* text) {
  std::error_code error;
  std::filesystem::file_status status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return FileRead::kMissing;
  if (error || !std::filesystem::is_regular_file(status)) return FileRead::kFailed;
  std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > kKeyFileLimit) return FileRead::kFailed;
  std::ifstream in(path, std::ios::binary);
  if (!in) return FileRead::kFailed;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return in.bad() ? FileRead::kFailed : FileRead::kRead;
}

// adbkey.pub beside the key, for the user's other tools; one that exists is left alone.
void KeepPublicKey(const AdbKey& key, const std::string& folder) {
  std::string line = AdbPublicKeyLine(key) + "\n";
  if (platform::CreateOwnerOnlyFile(InFolder(folder, kAdbPublicKeyFileName), line) ==
      platform::NewFileResult::kFailed)
    Trace("ADB key: " + InFolder(folder, kAdbPublicKeyFileName) + " could not be written.\r\n");
}

std::unique_ptr<AdbKey> LoadOrCreate(const std::string& folder, std::string* why) {
  if (folder.empty()) {
    *why = "there is no home folder to keep it in";
    return nullptr;
  }
  const std::string path = InFolder(folder, kAdbKeyFileName);
  // Twice at most: when another program makes the key between our look and our write, its
  // key is the one to read.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string pem;
    switch (ReadSmallFile(path, &pem)) {
      case FileRead::kRead: {
        std::unique_ptr<AdbKey> key = AdbKeyFromPem(pem);
        WipeSecret(&pem);
        if (!key) {
          *why = path + " is not an unencrypted 2048-bit RSA private key; it is left as it is";
          return nullptr;
        }
        KeepPublicKey(*key, folder);
        return key;
      }
      case FileRead::kFailed:
        *why = path + " cannot be read";
        return nullptr;
      case FileRead::kMissing:
        break;
    }
    if (!platform::MakeOwnerOnlyFolder(folder)) {
      *why = "the folder " + folder + " cannot be made";
      return nullptr;
    }
    std::unique_ptr<AdbKey> key = GenerateAdbKey(&pem);
    if (!key) {
      *why = "no key could be made";
      return nullptr;
    }
    platform::NewFileResult written = platform::CreateOwnerOnlyFile(path, pem);
    WipeSecret(&pem);
    if (written == platform::NewFileResult::kExists) continue;
    if (written == platform::NewFileResult::kFailed) {
      // Still good for this run; the phone's user will be asked again next time.
      Trace("ADB key: " + path + " could not be written; the new key serves this run only.\r\n");
      return key;
    }
    KeepPublicKey(*key, folder);
    return key;
  }
  *why = path + " keeps changing";
  return nullptr;
}

}  // namespace

std::array<std::uint8_t, kAndroidPublicKeySize> EncodeAndroidPublicKey(
    const AndroidRsaPublicKey& key) {
  std::array<std::uint8_t, kAndroidPublicKeySize> out{};
  std::uint8_t* at = out.data();
  PutLe32(at, kAndroidPublicKeyWords);
  PutLe32(at + 4, key.n0inv);
  at += 8;
  at = std::copy(key.modulus.begin(), key.modulus.end(), at);
  at = std::copy(key.rr.begin(), key.rr.end(), at);
  PutLe32(at, key.exponent);
  return out;
}

std::string CurrentAdbKeyFolder() {
  if (!AdbKeyFolder.empty()) return AdbKeyFolder;
  const char* named = std::getenv("ANDROID_USER_HOME");
  if (named && *named) return named;
  std::string home = platform::UserHomeFolder();
  if (home.empty()) return {};
  return InFolder(home, ".android");
}

std::string AdbPublicKeyLine(const AdbKey& key) {
  std::string comment = platform::UserAndHostName();
  if (comment.size() > kCommentLimit) comment.resize(kCommentLimit);
  for (char& c : comment) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 0x7F) c = '_';
  }
  return key.AndroidPublicKey() + " " + comment;
}

const AdbKey* UserAdbKey() {
  std::lock_guard<std::mutex> hold(key_lock);
  const std::string folder = CurrentAdbKeyFolder();
  if (user_key && folder == user_key_folder) return user_key.get();
  user_key.reset();
  std::string why;
  std::unique_ptr<AdbKey> key = LoadOrCreate(folder, &why);
  if (!key) {
    // Traced once per folder: the supervisor asks again on every retry.
    if (folder != failed_folder) Trace("ADB key: " + why + ".\r\n");
    failed_folder = folder;
    return nullptr;
  }
  failed_folder.clear();
  user_key_folder = folder;
  user_key = std::move(key);
  return user_key.get();
}

void ForgetUserAdbKey() {
  std::lock_guard<std::mutex> hold(key_lock);
  user_key.reset();
  user_key_folder.clear();
  failed_folder.clear();
}

}  // namespace kavlen
