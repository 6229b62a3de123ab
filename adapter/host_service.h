// The host service: a helper program beside ours, registered as the service "Kavlen". At
// start-up the program makes sure it exists and runs before the adapter is opened, removes
// the obsolete "KavlenBerry" service, and then sends it control codes at start and at every
// exit. The program relies on none of the service's answers: every control result is
// ignored, and no failure here stops start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "adapter/service_manager.h"

namespace kavlen {

inline constexpr const char* kHostServiceName = "Kavlen";
inline constexpr const char* kObsoleteServiceName = "KavlenBerry";

// Access the program asks for on the service it creates or finds: query status and start.
inline constexpr std::uint32_t kHostServiceAccess = kServiceQueryStatus | kServiceStart;

// The start poll: this many status queries, each followed by this pause.
inline constexpr int kStartPolls = 10;
inline constexpr std::uint32_t kStartPollMs = 500;

inline constexpr const char* kTextLookingForService = "Looking for Kavlen Service";
inline constexpr const char* kTextCreatingService = "Creating Kavlen Service";
inline constexpr const char* kTextStartingService = "Starting Kavlen Service";
inline constexpr const char* kTextRemovingOldService = "Removing old Service";
inline constexpr const char* kTextNoServicePath =
    "Could not get the Path to the kavlen service. Please close Kavlen and contact support.";
inline constexpr const char* kTextCreateFailed = "Failed to create Kavlen Service Error Code: ";
inline constexpr const char* kTextStartFailed = "Failed to start Kavlen Service Error Code: ";
inline constexpr const char* kTextCodeTail = ", please close Kavlen and contact support.";
inline constexpr const char* kTextStartTimedOut =
    "The Kavlen service was taking too long to start, please restart the application.";
inline constexpr const char* kTextOldServiceNotDeleted =
    "Could Not Delete KavlenBerry service, please close Kavlen and contact support.";
inline constexpr const char* kCaptionServiceError = "Error";
inline constexpr const char* kCaptionOldServiceError = "ERROR";

// The program's and the host service's file names on this platform ("kavlen" and
// "kbservice" on Linux).
struct ProgramFileNames {
  std::string program;
  std::string host_service;
};
ProgramFileNames PlatformProgramFileNames();

// What the host service calls work with. Tests hand in a fake manager, a fake clock and a
// program path of their own; anything left empty is the real one.
struct HostServiceSetup {
  ServiceManager* services = nullptr;           // null: the platform's service manager
  std::function<std::string()> program_path;    // empty: the running program's full path
  std::function<void(std::uint32_t ms)> sleep;  // empty: a real sleep
  ProgramFileNames file_names;                  // empty names: the platform's
};

// The host service's executable: the program's full path with the first occurrence of the
// program's file name, and everything after it, replaced by the host service's file name.
// Only the path's last component is searched, so that a folder that happens to carry the
// program's name (".../kavlen/bin/kavlen") cannot send the service elsewhere. The search is
// case-sensitive. Empty when the name does not occur.
std::string HostServicePath(std::string_view program_path, const ProgramFileNames& names);

// Makes sure the host service exists and runs, and removes the obsolete service; shows its
// progress on the status line and its failures in message boxes. Never fails start-up.
void InstallHostService();
void InstallHostService(const HostServiceSetup& setup);

// Sends the host service a control code if it exists and the caller may; the outcome is
// never reported.
void SendHostServiceControl(std::uint32_t code);
void SendHostServiceControl(const HostServiceSetup& setup, std::uint32_t code);

}  // namespace kavlen
