// The crash handler: on a fatal fault it writes a crash report "mydump.dmp" in the current
// folder, signals StopEvent so the other threads wind down, waits, and lets the process end.
#pragma once

#include <cstdint>

namespace kavlen {

inline constexpr const char* kCrashReportName = "mydump.dmp";

void InstallCrashHandler(std::uint32_t linger_ms = 5000);

}  // namespace kavlen
