/*
 * Plays the operating system for the Android link. Tests set the public fields, the link calls the
 * overrides, and driver checks, searches, opens and ended processes are recorded. USB and TCP
 * opens lead to the same FakeAdbDevice unless tcp_open takes over.
 */
#include "tests/android/support/fake_android_platform.h"

#include <algorithm>

namespace kavlen::test {

FakeAndroidPlatform::FakeAndroidPlatform() {
  // Meant for one object at a time: the destructor sets the platform to null, not back to an
  // earlier fake.
  SetAndroidPlatform(this);
}

FakeAndroidPlatform::~FakeAndroidPlatform() {
  SetAndroidPlatform(nullptr);
}

UsbDriverState FakeAndroidPlatform::CheckUsbDriver(SystemError* error) {
  ++driver_checks;
  *error = driver_error;
  return driver;
}

UsbSearchResult FakeAndroidPlatform::FindFirstUsbDevice(std::string* path, SystemError* error) {
  ++usb_searches;
  UsbSearchResult result = search_result;
  *error = 0;
  // Scripted answers are used up one per search; after them search_result repeats with error 0.
  if (!searches.empty()) {
    result = searches.front().first;
    *error = searches.front().second;
    searches.pop_front();
  }
  // The caller's path stays untouched unless a device is found.
  if (result == UsbSearchResult::kFound) *path = device_path;
  return result;
}

UsbOpenResult FakeAndroidPlatform::OpenUsbDevice(const std::string& path,
                                                 std::unique_ptr<AndroidTransport>* transport,
                                                 SystemError* error) {
  usb_opens.push_back(path);
  *error = open_error;
  if (open_result == UsbOpenResult::kOpened) *transport = TransportTo(device);
  return open_result;
}

std::unique_ptr<AndroidTransport> FakeAndroidPlatform::OpenTcpDevice(const std::string& host,
                                                                     std::uint16_t port,
                                                                     std::uint32_t timeout_ms,
                                                                     SystemError* error) {
  tcp_opens.push_back({host, port, timeout_ms});
  // tcp_open outranks tcp_refused, and the attempt is already listed in tcp_opens.
  if (tcp_open) return tcp_open(host, port, timeout_ms, error);
  if (tcp_refused) {
    *error = 111;
    return nullptr;
  }
  return TransportTo(device);
}

bool FakeAndroidPlatform::ListProcesses(std::vector<ProcessEntry>* list, SystemError* error) {
  if (list_fails) {
    *error = list_error;
    return false;
  }
  *list = processes;
  return true;
}

bool FakeAndroidPlatform::EndProcess(std::uint64_t id) {
  ended.push_back(id);
  if (unkillable.count(id)) return true;  // ends "successfully" but comes straight back
  // An id that is not in the list gives false, though the attempt stays in `ended`.
  auto gone = std::remove_if(processes.begin(), processes.end(),
                             [id](const ProcessEntry& p) { return p.id == id; });
  bool found = gone != processes.end();
  processes.erase(gone, processes.end());
  return found;
}

}  // namespace kavlen::test
