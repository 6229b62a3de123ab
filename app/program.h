// The program's main thread from the entry point to the exit: start-up in its fixed order,
// the wait for the link, the pump, and the one way out. Everything outside the main thread's
// own logic is reached through the environment, so that the same order runs with the real
// platform and with test doubles.
//
// Every way out, a start-up failure or the end of the pump, goes through the same release: it
// undoes what start-up acquired, and nothing else, in one order (the link is stopped and
// waited for before the adapter and the hashing library it may use go).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "adapter/adapter.h"
#include "process/link.h"

namespace kavlen {

// Texts of the start-up failures; each shows in a box with its caption.
inline constexpr const char* kTextHistoryFailed = "Failed to initialize history information";
inline constexpr const char* kCaptionHistoryFailed = "Error - Kavlen";
inline constexpr const char* kTextAlreadyRunning = "The application is already running";
inline constexpr const char* kTextLibrariesMissing = "Could not load all of the required libraries";
inline constexpr const char* kTextHashMissing = "Could not load the hashing function";
inline constexpr const char* kTextNoAdapter = "Could not connect to network adapter";
inline constexpr const char* kTextWriteEvent = "Could not create the write event";
inline constexpr const char* kTextReadEvent = "Could not create the read event";
inline constexpr const char* kTextPumpEvent = "Could not create the overlapped event";
inline constexpr const char* kTextDriverStart = "Failed to start the driver";
inline constexpr const char* kCaptionError = "Error";

inline constexpr const char* kInstanceLockName = "InternetSharingMutex";
inline constexpr const char* kHashingLibrary = "sha1";
inline constexpr const char* kHashingFunction = "hashstring";

// `hashstring` of the hashing library: the hex SHA-1 of a NUL-terminated text.
using HashStringFunction = const char* (*)(const char*);
extern std::atomic<HashStringFunction> HashString;

inline constexpr int kHostServiceStarted = 131;
inline constexpr int kHostServiceConnecting = 128;
inline constexpr int kHostServiceExiting = 129;

struct ProgramEnvironment {
  // The usage store that static initialisation opened.
  std::function<bool()> usage_store_opened;
  std::function<bool(double mb_in, double mb_out, std::uint32_t packets_in,
                     std::uint32_t packets_out)>
      record_usage;

  std::string lock_folder;     // where the single-instance lock lives (empty: default)
  std::string library_folder;  // where the hashing library lies (empty: beside the program)

  std::function<void()> install_crash_handler;
  std::function<void()> install_host_service;
  std::function<void(int code)> send_host_service_control;
  std::function<std::unique_ptr<Adapter>(int* error)> open_adapter;
  // Records' events could not be created (tests of the rows that follow that failure).
  std::function<bool(int which)> record_fails;

  // The link for the chosen ConnectionType (null: none, as for an unknown type).
  std::function<std::unique_ptr<Link>(int connection_type)> create_link;
  // Called before each poll of the wait for the link (tests step the link with it).
  std::function<void()> link_poll;
};

// Runs the program. Returns the process exit code: 0 after a normal shutdown, -1 after a
// start-up failure (the teardown path included).
int RunProgram(const ProgramEnvironment& env);

// Clears KeepRunning and releases the adapter's pending read. Safe from the UI thread.
void SendClearIrp();

}  // namespace kavlen
