// Diagnostic traces: plain lines on standard output, worded exactly as the program's
// operators know them. No levels, no time stamps.
#pragma once

#include <mutex>
#include <string_view>

namespace kavlen {

// Writes `text` to standard output as it stands and flushes, so that traces from several
// threads come out whole and in order.
void Trace(std::string_view text);

// Held by every writer of the program's own lines (traces, and a front-end's status lines,
// messages and window on the terminal) while it writes one whole piece: standard output,
// standard error and the terminal are often the same screen, and a line must never run into
// another.
std::unique_lock<std::mutex> HoldOutput();

// printf-style trace.
void TraceF(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kavlen
