/*
 * Extracts one uncompressed file from a ZIP archive held in memory, trusting no offset until it
 * has been bounds-checked. ReadStoredEntry finds the end record by scanning backwards, walks the
 * central directory record by record, then follows the matching entry to its local header and
 * data. Each region must end where the next begins: entry data before the directory, the directory
 * before the end record. The caller's buffer is written as the last step, after the CRC matches.
 */
#include "android/package_entry.h"

#include <algorithm>

namespace kavlen {
namespace {

// The signatures are compared after a little-endian read, so 0x04034B50 stands in the file as the
// bytes 50 4B 03 04 ("PK" and two numbers).
constexpr std::uint32_t kEndOfDirectory = 0x06054B50;
constexpr std::uint32_t kDirectoryEntry = 0x02014B50;
constexpr std::uint32_t kLocalHeader = 0x04034B50;
constexpr std::size_t kEndOfDirectorySize = 22;
constexpr std::size_t kDirectoryEntrySize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kLongestComment = 0xFFFF;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kEncrypted = 1;  // general-purpose flag bit 0

// Little-endian reads; the caller has checked that the bytes are there.
std::uint16_t Le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// True when [at, at + length) lies inside [0, limit).
bool Inside(std::size_t at, std::size_t length, std::size_t limit) {
  // Written as a subtraction because at + length could wrap round for large values; testing at <=
  // limit first keeps limit - at from wrapping too.
  return at <= limit && length <= limit - at;
}

// The end-of-directory record: the last one in the file, behind which only its comment lies.
bool FindEndOfDirectory(std::span<const std::uint8_t> archive, std::size_t* at) {
  if (archive.size() < kEndOfDirectorySize) return false;
  std::size_t last = archive.size() - kEndOfDirectorySize;
  // The comment's length is a 16-bit field, so the record cannot start more than 65535 bytes
  // before the last possible place.
  std::size_t first = last > kLongestComment ? last - kLongestComment : 0;
  // The test runs before the decrement, so i takes the values last down to first inclusive, and
  // the unsigned counter is safe when first is 0. A 100-byte archive is searched from 78 to 0.
  for (std::size_t i = last + 1; i-- > first;) {
    // The signature may also turn up by chance inside the comment, so the comment length must lead
    // exactly to the end of the file: with 100 bytes and a 5-byte comment, the record is at 73,
    // and 73 + 22 + 5 = 100.
    if (Le32(archive, i) == kEndOfDirectory &&
        i + kEndOfDirectorySize + Le16(archive, i + 20) == archive.size()) {
      *at = i;
      return true;
    }
  }
  return false;
}

}  // namespace

std::uint32_t ZipCrc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

PackageEntry ReadStoredEntry(std::span<const std::uint8_t> archive, std::string_view name,
                             std::vector<std::uint8_t>* out) {
  std::size_t end = 0;
  if (!FindEndOfDirectory(archive, &end)) return PackageEntry::kMalformed;
  // One disk only: both disk numbers 0, and all entries on it.
  if (Le16(archive, end + 4) != 0 || Le16(archive, end + 6) != 0 ||
      Le16(archive, end + 8) != Le16(archive, end + 10))
    return PackageEntry::kMalformed;
  const std::size_t entries = Le16(archive, end + 10);
  const std::size_t directory_size = Le32(archive, end + 12);
  const std::size_t directory = Le32(archive, end + 16);
  if (!Inside(directory, directory_size, end)) return PackageEntry::kMalformed;

  const std::size_t directory_end = directory + directory_size;
  std::size_t at = directory;
  for (std::size_t i = 0; i < entries; ++i) {
    if (!Inside(at, kDirectoryEntrySize, directory_end) || Le32(archive, at) != kDirectoryEntry)
      return PackageEntry::kMalformed;
    const std::uint16_t flags = Le16(archive, at + 8);
    const std::uint16_t method = Le16(archive, at + 10);
    const std::uint32_t crc = Le32(archive, at + 16);
    const std::size_t stored_size = Le32(archive, at + 20);
    const std::size_t size = Le32(archive, at + 24);
    const std::size_t name_length = Le16(archive, at + 28);
    const std::size_t extra_length = Le16(archive, at + 30);
    const std::size_t comment_length = Le16(archive, at + 32);
    const std::size_t local = Le32(archive, at + 42);
    const std::size_t record = kDirectoryEntrySize + name_length + extra_length + comment_length;
    if (!Inside(at, record, directory_end)) return PackageEntry::kMalformed;
    const std::string_view entry_name(
        reinterpret_cast<const char*>(archive.data() + at + kDirectoryEntrySize), name_length);
    // Moves on before the name is compared, so that the continue below already stands at the next
    // record.
    at += record;
    if (entry_name != name) continue;

    // Tested for the wanted entry alone: other entries may be compressed without harm. When a name
    // occurs twice, the first one decides the result.
    if (method != kStored || (flags & kEncrypted) != 0) return PackageEntry::kCompressed;
    if (stored_size != size) return PackageEntry::kMalformed;
    // The local header repeats the name; its extra field may differ from the directory's
    // (alignment padding lives there).
    if (!Inside(local, kLocalHeaderSize, directory) || Le32(archive, local) != kLocalHeader)
      return PackageEntry::kMalformed;
    const std::size_t local_name = Le16(archive, local + 26);
    const std::size_t local_extra = Le16(archive, local + 28);
    const std::size_t data = local + kLocalHeaderSize + local_name + local_extra;
    if (!Inside(local + kLocalHeaderSize, local_name + local_extra, directory) ||
        !Inside(data, size, directory))
      return PackageEntry::kMalformed;
    // The four-iterator form also compares the lengths, so a local name that is merely a prefix or
    // an extension of the directory's name fails.
    if (!std::equal(
            entry_name.begin(), entry_name.end(),
            archive.begin() + static_cast<std::ptrdiff_t>(local + kLocalHeaderSize),
            archive.begin() + static_cast<std::ptrdiff_t>(local + kLocalHeaderSize + local_name)))
      return PackageEntry::kMalformed;
    std::span<const std::uint8_t> bytes = archive.subspan(data, size);
    if (ZipCrc32(bytes) != crc) return PackageEntry::kMalformed;
    out->assign(bytes.begin(), bytes.end());
    return PackageEntry::kFound;
  }
  return PackageEntry::kMissing;
}

}  // namespace kavlen
