// The ADB key's files on Windows: %USERPROFILE% as the home folder (its .android folder is
// where the standard Android tools keep the key), the user and computer names, and folders
// and files that only the user may open.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <string>

#include "android/adb/adb_key.h"

namespace kavlen::platform {
namespace {

// A security descriptor that grants the current user alone full access, with nothing
// inherited from the folder above. Null when it could not be made.
class OwnerOnly {
 public:
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    char* sid_text = nullptr;
    if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid_text)) {
      // Protected DACL: one entry, full access for the user.
      std::string sddl = std::string("D:P(A;OICI;FA;;;") + sid_text + ")";
      LocalFree(sid_text);
      ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                           &descriptor_, nullptr);
    }
    CloseHandle(token);
  }
  ~OwnerOnly() {
    if (descriptor_) LocalFree(descriptor_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  SECURITY_ATTRIBUTES* attributes() {
    if (!descriptor_) return nullptr;
    attributes_ = {sizeof attributes_, descriptor_, FALSE};
    return &attributes_;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

bool IsFolder(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool WriteAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD piece = bytes.size() > 0x10000000u ? 0x10000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), piece, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return FlushFileBuffers(file) != 0;
}

}  // namespace

std::string UserHomeFolder() {
  const char* profile = std::getenv("USERPROFILE");
  if (profile && *profile) return profile;
  const char* drive = std::getenv("HOMEDRIVE");
  const char* path = std::getenv("HOMEPATH");
  if (drive && *drive && path && *path) return std::string(drive) + path;
  return {};
}

std::string UserAndHostName() {
  char user[256] = {};
  DWORD user_size = sizeof user;
  if (!GetUserNameA(user, &user_size)) user[0] = '\0';
  char host[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD host_size = sizeof host;
  if (!GetComputerNameA(host, &host_size)) host[0] = '\0';
  return std::string(user) + "@" + host;
}

bool MakeOwnerOnlyFolder(const std::string& path) {
  if (path.empty()) return false;
  OwnerOnly security;
  // Each missing folder on the way is made; a drive ("C:") or a share's root cannot be.
  for (std::size_t slash = path.find_first_of("\\/", 1); slash != std::string::npos;
       slash = path.find_first_of("\\/", slash + 1)) {
    std::string step = path.substr(0, slash);
    if (!step.empty() && step.back() != ':' && !IsFolder(step))
      CreateDirectoryA(step.c_str(), security.attributes());  // errors show in the last step
  }
  if (!CreateDirectoryA(path.c_str(), security.attributes()) &&
      GetLastError() != ERROR_ALREADY_EXISTS)
    return false;
  return IsFolder(path);
}

NewFileResult CreateOwnerOnlyFile(const std::string& path, std::string_view bytes) {
  // Written in full under a temporary name beside the target, then moved to its name without
  // replacing anything: no reader sees half a key, and a file that appeared meanwhile stays.
  OwnerOnly security;
  std::string temporary =
      path + "." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(GetTickCount64());
  HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return NewFileResult::kFailed;
  bool written = WriteAll(file, bytes);
  if (!CloseHandle(file)) written = false;
  if (!written) {
    DeleteFileA(temporary.c_str());
    return NewFileResult::kFailed;
  }
  if (MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return NewFileResult::kCreated;
  }
  DWORD error = GetLastError();
  DeleteFileA(temporary.c_str());
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? NewFileResult::kExists
                                                                     : NewFileResult::kFailed;
}

}  // namespace kavlen::platform
