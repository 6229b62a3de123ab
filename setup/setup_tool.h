// The adapter setup tool: installs, reinstalls or removes the virtual adapter and the host
// service, driven only by its command line. An installer or an administrator runs it; the
// program never does.
//
// Theory of operation
//
// - The command line is compared whole and case-sensitively: "stopservice" only stops the
//   host service; "uninstall" removes; anything else, the empty line too, removes and then
//   installs again. A reinstall always removes first, so two runs in a row leave exactly one
//   adapter, one copy of the setup information file and one service.
// - The adapter lives in the platform's network configuration (`NetworkConfiguration`): the
//   tool opens it step by step, takes its write lock, removes every adapter with the hardware
//   identifier "root\vepna" and every stored copy of the adapter's setup information file,
//   and installs a new adapter from the setup information file beside the tool. A failed
//   opening step is shown and ends the work on the configuration; what was opened is closed
//   again in reverse order. The changes are applied even when the installation failed, so a
//   completed removal holds.
// - The host service goes through the service manager port (adapter/service_manager.h), in
//   the same definition that the program registers when the service is missing, with full
//   access on the handle created here. No service failure stops the steps after it.
// - Every failure is shown in a message box with no owner: the configuration steps with the
//   caption "Error", the service steps with "ERROR".
// - What is deliberately not left as it was: a service is removed only once it has stopped
//   (or a bounded wait has passed), since a running service is only marked for deletion and
//   would block the new registration; a setup information file that cannot be removed is not
//   tried again in the same run, so removal always ends; and the exit code tells an installer
//   whether a step failed.
//
// The platform layers translate these steps into their own terms (COM network configuration
// objects and the service control manager on Windows, a persistent TUN device and the
// program's service registry on Linux); every decision and every text lives here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/service_manager.h"

namespace kavlen {

inline constexpr const char* kAdapterHardwareId = "root\\vepna";
inline constexpr const char* kSetupHostServiceName = "Kavlen";
inline constexpr const char* kSetupObsoleteServiceName = "KavlenBerry";

inline constexpr const char* kStopServiceWord = "stopservice";
inline constexpr const char* kUninstallWord = "uninstall";

// The configuration's write lock: how long to wait for it, and who the tool says it is.
inline constexpr std::uint32_t kWriteLockTimeoutMs = 5;
inline constexpr const char* kWriteLockClient = "MY CLIENT";

// How much of each stored setup information file is searched for the hardware identifier.
inline constexpr std::size_t kSetupInformationHeadBytes = 4096;

// How often a found adapter may fail to go before the removal gives up on it.
inline constexpr int kAdapterRemovalAttempts = 3;

// After a stop control, a service has this many status polls, this far apart, to stop.
inline constexpr int kStopPolls = 20;
inline constexpr std::uint32_t kStopPollMs = 250;

// Exit codes.
inline constexpr int kSetupExitOk = 0;
inline constexpr int kSetupExitFailed = 1;  // a step failed and said so in a message box
inline constexpr int kSetupExitNoToolFile = -1;

// Captions.
inline constexpr const char* kCaptionSetupError = "Error";
inline constexpr const char* kCaptionSetupServiceError = "ERROR";

// Configuration steps.
inline constexpr const char* kTextNoRequiredFile = "Could not find the required file";
inline constexpr const char* kTextComFailed = "Failed to initialize COM";
inline constexpr const char* kTextSecurityFailed = "Failed to initialize security.";
inline constexpr const char* kTextObjectFailed = "Failed to create the COM Object";
inline constexpr const char* kTextLockObjectFailed = "Failed to obtain the lock object";
inline constexpr const char* kTextInitializeFailed =
    "Failed to initialize the Network Configuration";
inline constexpr const char* kTextClassFailed = "Failed to obtain the class object";
inline constexpr const char* kTextPreinstallFailed = "Failed to pre-install the driver";
inline constexpr const char* kTextInstallFailed = "Failed to install the driver";
inline constexpr const char* kTextApplyFailed = "Failed to apply changes";

// Service steps.
inline constexpr const char* kTextScmFailed = "Failed to open the SCM";
inline constexpr const char* kTextServiceNotDeleted = "Could Not Delete the Service";
inline constexpr const char* kTextObsoleteNotDeleted =
    "Could Not Delete the KavlenBerry Service, please refer to Kavlen support on how to "
    "manually resolve this issue.";
inline constexpr const char* kTextNoServiceFile = "Could not find the required file.";
inline constexpr const char* kTextCreateServiceFailed = "Failed to create the service";
inline constexpr const char* kTextStartServiceFailed = "Failed to start the service";

enum class SetupCommand { kStopService, kUninstall, kReinstall };
SetupCommand ParseSetupCommand(std::string_view command_line);

// The file names the tool works with on this platform: its own, the adapter's setup
// information file and the host service's program, all in the tool's folder.
struct SetupFileNames {
  std::string tool;
  std::string setup_information;
  std::string host_service;
};

// `path` with the first occurrence of `from` in its last component, and everything after
// it, replaced by `to`. Only the last component is searched, so that a folder that happens to
// carry the tool's name cannot send the files elsewhere. Empty when `from` does not occur.
std::string ReplaceFileName(std::string_view path, std::string_view from, std::string_view to);

// True when the hardware identifier occurs in `head` (case-sensitive, within the bytes
// given and no further).
bool MentionsAdapter(std::string_view head);

// The precompiled companion of a stored setup information file: the file's ".inf" ending
// (in any case, as the directory listing may spell it) replaced by ".pnf". Empty when the
// path does not end so.
std::string CompanionOf(std::string_view setup_information_path);

// The platform's side of the tool. Every call is one step in the platform's own terms; the
// order, the texts and what a failure means are the core's.
class SetupPort {
 public:
  virtual ~SetupPort() = default;

  // The tool's own full path (empty when it cannot be found) and the platform's file names.
  virtual std::string ToolPath() = 0;
  virtual SetupFileNames FileNames() = 0;
  // A message box with no owner; `error_icon` shows the error icon, otherwise none.
  virtual void ShowMessage(std::string_view text, std::string_view caption, bool error_icon) = 0;
  virtual void Sleep(std::uint32_t ms) = 0;

  // Opening the network configuration, in this order; each is called only when the ones
  // before it succeeded.
  virtual bool StartComponentRuntime() = 0;
  virtual bool InitializeSecurity() = 0;
  virtual bool CreateConfiguration() = 0;
  virtual bool QueryWriteLock() = 0;
  // False with the current holder's description when another client holds the lock.
  virtual bool AcquireWriteLock(std::uint32_t timeout_ms, std::string_view client,
                                std::string* holder) = 0;
  virtual bool InitializeConfiguration() = 0;
  virtual bool QueryAdapterClass() = 0;
  virtual bool QueryClassSetup() = 0;

  // The adapters: finds one with the hardware identifier (and keeps it for the next call),
  // removes the found one (releasing it either way), installs a new one.
  virtual bool FindAdapter(std::string_view hardware_id) = 0;
  virtual bool RemoveFoundAdapter() = 0;
  virtual bool InstallAdapter(std::string_view hardware_id) = 0;

  // Stored copies of setup information files: the full paths of every stored copy, the
  // first bytes of one (nothing when it cannot be opened for reading exclusively), and
  // their removal.
  virtual std::vector<std::string> StoredSetupInformationFiles() = 0;
  virtual std::optional<std::string> ReadHead(const std::string& path, std::size_t bytes) = 0;
  virtual void UninstallSetupInformation(const std::string& path) = 0;
  virtual void RemoveFile(const std::string& path) = 0;
  // Copies the setup information file into the system's store.
  virtual bool PreinstallDriver(const std::string& setup_information_path) = 0;

  // Closing, in reverse order.
  virtual void ReleaseClassSetup() = 0;
  virtual void ReleaseAdapterClass() = 0;
  virtual bool ApplyChanges() = 0;
  virtual void CloseConfiguration() = 0;  // uninitializes it when initialized, and releases it
  virtual void CloseWriteLock() = 0;      // releases the lock when held, and the lock object
  virtual void StopComponentRuntime() = 0;
};

// Runs the tool for one command line. Returns the exit code.
int RunSetup(std::string_view command_line, SetupPort& port, ServiceManager& services);

// The platform's port, and the service manager the tool registers the host service with.
std::unique_ptr<SetupPort> OpenPlatformSetupPort();
std::unique_ptr<ServiceManager> OpenSetupServiceManager();

}  // namespace kavlen
