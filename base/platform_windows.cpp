// The operating system's small services on Windows: the module's path, the roaming
// application-data folder, a named mutex as the single-instance lock, LoadLibrary by full
// path, and ShellExecuteA for pages.
#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include <string>

#include "base/platform.h"

namespace kavlen {

std::string ProgramPath() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A path that filled the buffer was cut short: no path is better than a wrong one.
  if (n == 0 || n >= MAX_PATH) return {};
  return std::string(path, n);
}

std::string ProgramFolder() {
  std::string path = ProgramPath();
  std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string UserDataFolder() {
  char path[MAX_PATH];
  if (SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK)
    return {};
  return path;
}

bool MakeFolder(const std::string& path) {
  if (CreateDirectoryA(path.c_str(), nullptr)) return true;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

char PathSeparator() {
  return '\\';
}

InstanceLock::Result InstanceLock::Acquire(const std::string& name,
                                           std::unique_ptr<InstanceLock>* out,
                                           const std::string& folder) {
  // The mutex lives in the session's own name space, where only this logon session's
  // programs create names. A folder (tests) makes a lock of its own: the name carries it,
  // with the separators a kernel object's name may not hold replaced.
  std::string object = name;
  if (!folder.empty()) {
    object += '-';
    for (char c : folder) object += c == '\\' ? '/' : c;
  }
  HANDLE mutex = CreateMutexA(nullptr, FALSE, object.c_str());
  if (!mutex) return Result::kFailed;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return Result::kAlreadyExists;
  }
  out->reset(new InstanceLock(reinterpret_cast<std::intptr_t>(mutex)));
  return Result::kAcquired;
}

InstanceLock::~InstanceLock() {
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::unique_ptr<SharedLibrary> SharedLibrary::Load(const std::string& base_name,
                                                   const std::string& folder) {
  // Loaded by its full path, so that no other folder on the search path can hand in a
  // library of the same name; the library's own dependencies are looked for beside it.
  std::string dir = folder.empty() ? ProgramFolder() : folder;
  std::string file = dir + "\\" + base_name + ".dll";
  HMODULE module = LoadLibraryExA(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) return nullptr;
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(module));
}

SharedLibrary::~SharedLibrary() {
  FreeLibrary(static_cast<HMODULE>(handle_));
}

void* SharedLibrary::Symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void PlatformOpenDocument(const std::string& target) {
  ShellExecuteA(nullptr, "open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace kavlen
