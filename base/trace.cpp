/*
 * Writes traces to stdout under one mutex, which HoldOutput lends to other writers.
 */
#include "base/trace.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace kavlen {
namespace {
std::mutex& TraceLock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

// A caller still holding this must not call Trace: the mutex is not recursive.
std::unique_lock<std::mutex> HoldOutput() {
  return std::unique_lock<std::mutex>(TraceLock());
}

void Trace(std::string_view text) {
  std::lock_guard<std::mutex> hold(TraceLock());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void TraceF(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return;
  // `n` is the untruncated length: a 600-character line is cut to 511.
  Trace(std::string_view(line, static_cast<std::size_t>(n) < sizeof line ? n : sizeof line - 1));
}

}  // namespace kavlen
