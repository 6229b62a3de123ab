// Small services of the operating system that the core needs: the program's own location,
// the per-user data folder, the single-instance lock, shared libraries and opening pages.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kavlen {

// Full path of the running program, or empty when it cannot be found.
std::string ProgramPath();
// Folder of the running program, without a trailing separator.
std::string ProgramFolder();
// The per-user application-data folder (roaming application data on Windows, the XDG data
// folder on Linux), or empty when it cannot be found.
std::string UserDataFolder();
// Creates `path` as a folder. True when it exists afterwards (created now or before).
bool MakeFolder(const std::string& path);
char PathSeparator();

// The process-wide named lock that keeps a second instance from running.
class InstanceLock {
 public:
  enum class Result { kAcquired, kAlreadyExists, kFailed };
  // Takes the lock called `name`. It lives where only this user (or root) may write: the
  // user's runtime folder, or the system's for root; `folder` overrides that (tests). A lock
  // in a folder others may write, or one that is a link or another user's, is refused
  // (kFailed).
  static Result Acquire(const std::string& name, std::unique_ptr<InstanceLock>* out,
                        const std::string& folder = {});
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// A shared library loaded by its base name ("sha1" is sha1.dll on Windows and libsha1.so on
// Linux), looked for beside the program first.
class SharedLibrary {
 public:
  static std::unique_ptr<SharedLibrary> Load(const std::string& base_name,
                                             const std::string& folder = {});
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  void* Symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

// Opens a web page or file with the desktop's default handler. Tests replace the opener to
// record what would have been opened.
void OpenDocument(const std::string& target);
using DocumentOpener = std::function<void(const std::string&)>;
void SetDocumentOpener(DocumentOpener opener);
// The desktop's own handler, which OpenDocument calls when no opener was set.
void PlatformOpenDocument(const std::string& target);

}  // namespace kavlen
