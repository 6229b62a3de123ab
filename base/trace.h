// Diagnostic traces: plain lines on standard output, worded exactly as the program's
// operators know them. No levels, no time stamps.
#pragma once

#include <string_view>

namespace kavlen {

// Writes `text` to standard output as it stands and flushes, so that traces from several
// threads come out whole and in order.
void Trace(std::string_view text);

// printf-style trace.
void TraceF(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kavlen
