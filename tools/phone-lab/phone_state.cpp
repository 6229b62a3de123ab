/*
 * Keeps the phone's packages, files, application state and offered keys behind one mutex. Each
 * method holds the lock for its whole body and returns copies, so a result stays valid while other
 * threads change the state. Two calls in a row are not atomic together, and since std::mutex is
 * not recursive, these methods must not call one another.
 */
#include "tools/phone-lab/phone_state.h"

namespace phonelab {

bool PhoneState::IsInstalled(const std::string& package) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return installed_.count(package) != 0;
}

void PhoneState::Install(const std::string& package) {
  std::lock_guard<std::mutex> lock(mutex_);
  installed_.insert(package);
}

std::set<std::string> PhoneState::Installed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return installed_;
}

bool PhoneState::AppRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return app_running_;
}

void PhoneState::SetAppRunning(bool running) {
  std::lock_guard<std::mutex> lock(mutex_);
  app_running_ = running;
}

std::optional<StoredFile> PhoneState::File(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

bool PhoneState::PutFile(const std::string& path, StoredFile file) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A replaced file does not count: with 100 MiB stored, pushing 120 MiB to the same path fits the
  // 128 MiB bound, while another path would make 220 and is refused, leaving the stored files
  // unchanged.
  std::size_t total = file.bytes.size();
  for (const auto& [name, stored] : files_) {
    if (name != path) total += stored.bytes.size();
  }
  if (total > kStorageLimit) return false;
  files_[path] = std::move(file);
  return true;
}

bool PhoneState::SetMode(const std::string& path, std::uint32_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return false;
  // Drops the file type bits: 0100644 is stored as 0644.
  it->second.mode = mode & 07777;
  return true;
}

bool PhoneState::RemoveFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_.erase(path) != 0;
}

void PhoneState::RecordOfferedKey(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  offered_keys_.push_back(line);
}

std::vector<std::string> PhoneState::OfferedKeys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return offered_keys_;
}

}  // namespace phonelab
