/*
 * Turns user actions into flags, a StopEvent signal and opened web pages. Exit, window close and
 * session end all signal StopEvent, which the link loop and start-up wait on; exit and session end
 * also clear KeepRunning. Page addresses are built from one mutex-guarded base, copied out before
 * the page opens.
 */
#include "app/main_window.h"

#include <mutex>
#include <thread>

#include "app/program.h"
#include "base/platform.h"
#include "process/state.h"

namespace kavlen {

std::atomic<bool> StartPageLaunched{false};
std::atomic<std::uint32_t> StartPageDelayMs{5000};

namespace {
std::mutex address_lock;
std::string& Address() {
  static std::string address = kDefaultVendorWebAddress;
  return address;
}

void OpenVendorPage(const char* page) {
  OpenDocument(VendorWebAddress() + page);
}
}  // namespace

std::string VendorWebAddress() {
  std::lock_guard<std::mutex> hold(address_lock);
  return Address();
}

void SetVendorWebAddress(std::string address) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  std::lock_guard<std::mutex> hold(address_lock);
  Address() = std::move(address);
}

void OnMainWindowCommand(ControlId id) {
  switch (id) {
    case kButtonTellFriends:
      OpenVendorPage("/tellfriends");
      break;
    case kButtonExit:
      KeepRunning = false;
      // The window shows "Quitting" before StopEvent lets shutdown end the dialog, so the
      // last status is never written to a window that is already gone.
      ShowStatus("Quitting");
      if (UserInterface* window = MainWindowHandle.load())
        window->EnableControl(kButtonExit, false);
      StopEvent().Set();
      break;
    default:
      break;
  }
}

void OnBannerClick(int x) {
  if (x > kBannerLinkStart) OpenVendorPage("/support");
}

void OnMainWindowClose() {
  StopEvent().Set();
}

void OnSessionEnd() {
  SendClearIrp();
  StopEvent().Set();
}

void OpenStartPageOnce() {
  bool expected = false;
  // A link can come up many times in a run; the atomic exchange lets just the first caller
  // through, even when two threads race.
  if (!StartPageLaunched.compare_exchange_strong(expected, true)) return;
  std::uint32_t delay = StartPageDelayMs;
  // Sleeps on a detached thread so that the link calling this can start relaying at once.
  std::thread([delay] {
    SleepMs(delay);
    OpenVendorPage("/start");
  }).detach();
}

}  // namespace kavlen
