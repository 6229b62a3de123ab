// Small ZIP archives for tests, written here byte by byte so that each field can be made wrong.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavlen::test {

struct ZipFixtureEntry {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::uint16_t method = 0;     // 0 stored; 8 claims deflate (the bytes are left as they are)
  std::uint16_t flags = 0;      // general-purpose bits (bit 0: encrypted)
  std::size_t local_extra = 0;  // padding in the local header only, as zipalign adds
  bool wrong_crc = false;
};

// Local headers and data, the central directory, and the end record with `comment` behind it.
std::vector<std::uint8_t> MakeZip(const std::vector<ZipFixtureEntry>& entries,
                                  const std::string& comment = "");

}  // namespace kavlen::test
