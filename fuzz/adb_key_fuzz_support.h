// A key folder of the fuzz run's own, so that a handshake the input leads into AUTH never
// reaches the user's own key: made once per process with one key, removed at exit.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "android/adb/adb_key.h"

namespace kavlen::fuzz {

inline const AdbKey& FuzzAdbKey() {
  static const AdbKey* key = [] {
    static std::string folder;
    char pattern[] = "/tmp/kavlen-fuzz-key-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    folder = pattern;
    std::atexit([] {
      std::error_code error;
      std::filesystem::remove_all(folder, error);
    });
    AdbKeyFolder = folder;
    const AdbKey* made = UserAdbKey();
    if (!made) std::abort();
    return made;
  }();
  return *key;
}

}  // namespace kavlen::fuzz
