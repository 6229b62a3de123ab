// Text at the Windows boundary: the tool's core holds UTF-8, and every Windows call it makes
// takes and gives UTF-16. Conversions are exact; text that is not valid in its encoding
// converts to nothing (the callers treat that as a path that cannot be found).
//
// Every Windows file of the tool includes this header first: it also takes back the names
// of the service manager port's methods, which the system headers map to their 8-bit and
// 16-bit calls, so that the port reads the same in every file.
#pragma once

#include <windows.h>
#include <winsvc.h>

#undef CreateService
#undef OpenService

#include <optional>
#include <string>
#include <string_view>

namespace kavlen {

inline std::optional<std::wstring> Widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                 static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), size);
  return wide;
}

// `strict`: nothing for text that is not valid UTF-16; otherwise invalid units become U+FFFD.
inline std::optional<std::string> Narrow(std::wstring_view text, bool strict = true) {
  if (text.empty()) return std::string();
  DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
  int size = WideCharToMultiByte(CP_UTF8, flags, text.data(), static_cast<int>(text.size()),
                                 nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string narrow(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), narrow.data(),
                      size, nullptr, nullptr);
  return narrow;
}

// For texts the core made, which are always valid UTF-8.
inline std::wstring WideText(std::string_view text) {
  return Widen(text).value_or(std::wstring());
}

}  // namespace kavlen
