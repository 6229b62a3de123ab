// One file taken out of a package (a ZIP archive, as Kavlen_Android.apk is) as the package
// stores it. Only entries stored whole (no compression) are read: the package keeps its relay
// programs that way, so the computer needs no decompressor. Every offset and length comes from
// the file, so each is checked against the archive's size before it is used, and the entry's
// CRC-32 must match what is taken out.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kavlen {

enum class PackageEntry {
  kFound,
  kMissing,     // the archive is whole but has no entry of that name
  kCompressed,  // the entry is there, compressed or encrypted
  kMalformed,   // not an archive, cut short, or an entry that points outside it
};

// Looks `name` up in the central directory of `archive`; on kFound, `out` holds its bytes.
PackageEntry ReadStoredEntry(std::span<const std::uint8_t> archive, std::string_view name,
                             std::vector<std::uint8_t>* out);

// CRC-32 as ZIP archives use it (reflected, polynomial 0xEDB88320).
std::uint32_t ZipCrc32(std::span<const std::uint8_t> bytes);

}  // namespace kavlen
