// The ADB key's files on Linux: the home folder, the user and host names, and owner-only
// folders and files (0700 and 0600).
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "android/adb/adb_key.h"

namespace kavlen::platform {
namespace {

std::string PasswordEntryField(bool home) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  const char* field = home ? found->pw_dir : found->pw_name;
  return field ? field : "";
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fsync(fd) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Where hard links are not to be had: an exclusive create, written in place.
NewFileResult CreateInPlace(const std::string& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? NewFileResult::kExists : NewFileResult::kFailed;
  bool written = WriteAll(fd, bytes);
  if (close(fd) != 0) written = false;
  if (!written) {
    unlink(path.c_str());
    return NewFileResult::kFailed;
  }
  return NewFileResult::kCreated;
}

}  // namespace

std::string UserHomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  return PasswordEntryField(true);
}

std::string UserAndHostName() {
  std::string user;
  for (const char* name : {"LOGNAME", "USER"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      user = value;
      break;
    }
  }
  if (user.empty()) user = PasswordEntryField(false);
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return user + "@" + host;
}

bool MakeOwnerOnlyFolder(const std::string& path) {
  if (path.empty()) return false;
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0700);  // errors show in the last step
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return IsFolder(path);
}

NewFileResult CreateOwnerOnlyFile(const std::string& path, std::string_view bytes) {
  // Written in full beside the target first and then linked in, so that no reader sees half a
  // key, and link() never replaces a file that appeared meanwhile.
  std::string temporary = path + ".XXXXXX";
  int fd = mkstemp(temporary.data());  // mode 0600
  if (fd < 0) return CreateInPlace(path, bytes);
  bool written = WriteAll(fd, bytes);
  if (close(fd) != 0) written = false;
  if (!written) {
    unlink(temporary.c_str());
    return NewFileResult::kFailed;
  }
  if (link(temporary.c_str(), path.c_str()) == 0) {
    unlink(temporary.c_str());
    return NewFileResult::kCreated;
  }
  int error = errno;
  unlink(temporary.c_str());
  if (error == EEXIST) return NewFileResult::kExists;
  return CreateInPlace(path, bytes);
}

}  // namespace kavlen::platform
