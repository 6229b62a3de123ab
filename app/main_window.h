// What the main window does when the user acts on it, whatever front-end draws it. The
// front-end calls these from its UiThread; they only set flags, signal StopEvent and open
// pages, so the main thread and the links do the rest.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/version.h"
#include "process/ui.h"

namespace kavlen {

inline constexpr const char* kProductName = "Kavlen";
inline constexpr const char* kMainWindowCaption = "Kavlen - Share your phone's data";
inline constexpr const char* kVersionText = KAVLEN_VERSION_LABEL;
inline constexpr const char* kDefaultVendorWebAddress = "https://www.kavlen.example";
// The banner's right part, past this x in its own coordinates, links to the support page.
inline constexpr int kBannerLinkStart = 285;

// The vendor's web site, a setting (no trailing slash). Pages below it: "/support",
// "/tellfriends" and "/start".
std::string VendorWebAddress();
void SetVendorWebAddress(std::string address);

// Buttons 1016 (History: the front-end shows its history view itself), 1017 and 1018.
void OnMainWindowCommand(ControlId id);
// A click on the banner at `x` in the banner's coordinates.
void OnBannerClick(int x);
// The window was closed: StopEvent is signalled; the front-end then ends its dialog with 0.
void OnMainWindowClose();
// The session is ending (log-off, shutdown) or the machine suspends.
void OnSessionEnd();

// Opens the vendor's start page 5 s after the first link came up, once per run.
void OpenStartPageOnce();
extern std::atomic<bool> StartPageLaunched;
extern std::atomic<std::uint32_t> StartPageDelayMs;  // 5000; tests shorten it

}  // namespace kavlen
