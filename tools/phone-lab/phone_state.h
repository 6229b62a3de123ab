// What the lab's phone knows across ADB connections: which packages are installed, whether
// the relay application runs and listens, and the files pushed to it. The lab's event loop
// changes it; tests read it from other threads, so every access takes the lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace phonelab {

inline constexpr const char kPlainPackage[] = "kavlen.android";
inline constexpr const char kPremiumPackage[] = "kavlen.android.premium";

struct StoredFile {
  std::string bytes;
  std::uint32_t mode = 0;   // permission bits as pushed (the file type bits are added on stat)
  std::uint32_t mtime = 0;  // as the pusher's DONE gave it
};

class PhoneState {
 public:
  // Bound on all pushed files together; a push beyond it fails as a full disk does.
  static constexpr std::size_t kStorageLimit = 128u * 1024 * 1024;

  bool IsInstalled(const std::string& package) const;
  void Install(const std::string& package);
  std::set<std::string> Installed() const;

  // The relay application: started by "am start" of an installed edition; listening unless
  // the lab was told that it never listens.
  bool AppRunning() const;
  void SetAppRunning(bool running);

  std::optional<StoredFile> File(const std::string& path) const;
  // False when the storage bound would be passed.
  bool PutFile(const std::string& path, StoredFile file);
  bool RemoveFile(const std::string& path);
  // "chmod": false when there is no such file.
  bool SetMode(const std::string& path, std::uint32_t mode);

  // Public keys hosts offered for the user to allow, as key lines, in order.
  void RecordOfferedKey(const std::string& line);
  std::vector<std::string> OfferedKeys() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> installed_;          // guarded by mutex_
  bool app_running_ = false;                 // guarded by mutex_
  std::map<std::string, StoredFile> files_;  // guarded by mutex_
  std::vector<std::string> offered_keys_;    // guarded by mutex_
};

}  // namespace phonelab
