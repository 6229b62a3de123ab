// The operating system as the Android link sees it, scripted: the USB driver check, the
// device search, opening a device (which leads to a FakeAdbDevice), TCP devices, and a
// process list whose entries go away when ended unless a test keeps them alive. Installs
// itself for its lifetime, so that no test reaches the real USB bus or real processes.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "android/adb/android_platform.h"
#include "tests/android/support/fake_adb_device.h"

namespace kavlen::test {

class FakeAndroidPlatform : public AndroidPlatform {
 public:
  FakeAndroidPlatform();
  ~FakeAndroidPlatform() override;

  UsbDriverState CheckUsbDriver(SystemError* error) override;
  UsbSearchResult FindFirstUsbDevice(std::string* path, SystemError* error) override;
  UsbOpenResult OpenUsbDevice(const std::string& path, std::unique_ptr<AndroidTransport>* transport,
                              SystemError* error) override;
  std::unique_ptr<AndroidTransport> OpenTcpDevice(const std::string& host, std::uint16_t port,
                                                  std::uint32_t timeout_ms,
                                                  SystemError* error) override;
  bool ListProcesses(std::vector<ProcessEntry>* processes, SystemError* error) override;
  bool EndProcess(std::uint64_t id) override;

  // USB.
  UsbDriverState driver = UsbDriverState::kInstalled;
  SystemError driver_error = 0;
  std::deque<std::pair<UsbSearchResult, SystemError>> searches;  // answered first, in order
  UsbSearchResult search_result = UsbSearchResult::kFound;       // then this, every time
  std::string device_path = "3-1.4";
  UsbOpenResult open_result = UsbOpenResult::kOpened;
  SystemError open_error = 0;
  std::shared_ptr<FakeAdbDevice> device = std::make_shared<FakeAdbDevice>();

  // TCP: by default a TCP device is the same fake device; `tcp_open` replaces that.
  std::function<std::unique_ptr<AndroidTransport>(const std::string&, std::uint16_t, std::uint32_t,
                                                  SystemError*)>
      tcp_open;
  bool tcp_refused = false;

  // Processes.
  std::vector<ProcessEntry> processes;
  std::set<std::uint64_t> unkillable;
  bool list_fails = false;
  SystemError list_error = 0;

  // Record.
  int driver_checks = 0;
  int usb_searches = 0;
  std::vector<std::string> usb_opens;
  struct TcpOpen {
    std::string host;
    std::uint16_t port;
    std::uint32_t timeout_ms;
  };
  std::vector<TcpOpen> tcp_opens;
  std::vector<std::uint64_t> ended;
};

}  // namespace kavlen::test
