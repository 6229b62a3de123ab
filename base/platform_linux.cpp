#include "base/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/trace.h"

extern char** environ;

namespace kavlen {

std::string ProgramPath() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  return std::string(path, static_cast<std::size_t>(n));
}

std::string ProgramFolder() {
  std::string path = ProgramPath();
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string UserDataFolder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  return std::string(home) + "/.local/share";
}

bool MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

char PathSeparator() {
  return '/';
}

namespace {

// Where the lock lives when no folder is given: the user's runtime folder, or /run for root,
// which usually has none. A runtime folder named in the environment counts only when it is
// this user's own: one that came along from another user's session (`su` keeps it) would
// refuse every start.
std::string DefaultLockFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat folder {};
  if (runtime && *runtime == '/' && stat(runtime, &folder) == 0 && folder.st_uid == geteuid())
    return runtime;
  if (geteuid() == 0) return "/run";
  return "/run/user/" + std::to_string(geteuid());
}

// A folder in which no one but this user (or root) can create or replace a file.
bool OnlyOwnerWrites(const struct stat& folder) {
  return S_ISDIR(folder.st_mode) && (folder.st_uid == geteuid() || folder.st_uid == 0) &&
         (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

InstanceLock::Result InstanceLock::Acquire(const std::string& name,
                                           std::unique_ptr<InstanceLock>* out,
                                           const std::string& folder) {
  // Anyone who can put a file where the lock lives can keep every instance from starting, or
  // turn the lock into a link that makes this program create a file of their choosing. So the
  // folder must be writable by this user alone, and the lock must be this user's own plain
  // file, never reached through a link.
  const std::string dir = folder.empty() ? DefaultLockFolder() : folder;
  const std::string file = name + ".lock";
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    TraceF("The single-instance lock cannot be kept in %s\r\n", dir.c_str());
    return Result::kFailed;
  }
  struct stat dir_st {};
  if (fstat(dir_fd, &dir_st) != 0 || !OnlyOwnerWrites(dir_st)) {
    close(dir_fd);
    TraceF("The single-instance lock is not kept in %s: others may write there\r\n", dir.c_str());
    return Result::kFailed;
  }
  int fd =
      openat(dir_fd, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  close(dir_fd);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    if (fd >= 0) close(fd);
    TraceF("The single-instance lock %s/%s is refused: it must be this user's own file\r\n",
           dir.c_str(), file.c_str());
    return Result::kFailed;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    bool held = errno == EWOULDBLOCK;
    close(fd);
    return held ? Result::kAlreadyExists : Result::kFailed;
  }
  out->reset(new InstanceLock(fd));
  return Result::kAcquired;
}

InstanceLock::~InstanceLock() {
  close(static_cast<int>(handle_));
}

std::unique_ptr<SharedLibrary> SharedLibrary::Load(const std::string& base_name,
                                                   const std::string& folder) {
  std::string file = "lib" + base_name + ".so";
  std::string dir = folder.empty() ? ProgramFolder() : folder;
  void* handle = dlopen((dir + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle));
}

SharedLibrary::~SharedLibrary() {
  dlclose(handle_);
}

void* SharedLibrary::Symbol(const char* name) const {
  return dlsym(handle_, name);
}

void PlatformOpenDocument(const std::string& target) {
  // The target goes to xdg-open as one argument vector entry: no shell ever sees it.
  const char* argv[] = {"xdg-open", target.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return;
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace kavlen
