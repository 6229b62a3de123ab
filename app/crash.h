// The crash handler: on a fatal fault it writes a crash report "mydump.dmp" in the current
// folder, signals StopEvent so the other threads wind down, waits, puts back what the process
// changed outside itself (the terminal), and lets the process end.
#pragma once

#include <cstdint>

namespace kavlen {

inline constexpr const char* kCrashReportName = "mydump.dmp";

// Called in the crashing thread just before the process ends; async-signal-safe.
using CrashCleanup = void (*)();

void InstallCrashHandler(std::uint32_t linger_ms = 5000, CrashCleanup cleanup = nullptr);

}  // namespace kavlen
