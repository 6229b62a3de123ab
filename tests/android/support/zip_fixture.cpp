#include "tests/android/support/zip_fixture.h"

#include "android/package_entry.h"

namespace kavlen::test {
namespace {

void Put16(std::vector<std::uint8_t>* out, std::size_t value) {
  out->push_back(static_cast<std::uint8_t>(value));
  out->push_back(static_cast<std::uint8_t>(value >> 8));
}
void Put32(std::vector<std::uint8_t>* out, std::size_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, (value >> 16) & 0xFFFF);
}

}  // namespace

std::vector<std::uint8_t> MakeZip(const std::vector<ZipFixtureEntry>& entries,
                                  const std::string& comment) {
  std::vector<std::uint8_t> zip;
  std::vector<std::uint8_t> directory;
  for (const ZipFixtureEntry& e : entries) {
    const std::uint32_t crc = ZipCrc32(e.bytes) ^ (e.wrong_crc ? 1u : 0u);
    const std::size_t local = zip.size();
    Put32(&zip, 0x04034B50);
    Put16(&zip, 10);  // version needed
    Put16(&zip, e.flags);
    Put16(&zip, e.method);
    Put32(&zip, 0);  // time and date
    Put32(&zip, crc);
    Put32(&zip, e.bytes.size());
    Put32(&zip, e.bytes.size());
    Put16(&zip, e.name.size());
    Put16(&zip, e.local_extra);
    zip.insert(zip.end(), e.name.begin(), e.name.end());
    zip.insert(zip.end(), e.local_extra, 0);
    zip.insert(zip.end(), e.bytes.begin(), e.bytes.end());

    Put32(&directory, 0x02014B50);
    Put16(&directory, 20);  // made by
    Put16(&directory, 10);  // needed
    Put16(&directory, e.flags);
    Put16(&directory, e.method);
    Put32(&directory, 0);
    Put32(&directory, crc);
    Put32(&directory, e.bytes.size());
    Put32(&directory, e.bytes.size());
    Put16(&directory, e.name.size());
    Put16(&directory, 0);  // extra
    Put16(&directory, 0);  // comment
    Put16(&directory, 0);  // disk
    Put16(&directory, 0);  // internal attributes
    Put32(&directory, 0);  // external attributes
    Put32(&directory, local);
    directory.insert(directory.end(), e.name.begin(), e.name.end());
  }
  const std::size_t directory_at = zip.size();
  zip.insert(zip.end(), directory.begin(), directory.end());
  Put32(&zip, 0x06054B50);
  Put16(&zip, 0);
  Put16(&zip, 0);
  Put16(&zip, entries.size());
  Put16(&zip, entries.size());
  Put32(&zip, directory.size());
  Put32(&zip, directory_at);
  Put16(&zip, comment.size());
  zip.insert(zip.end(), comment.begin(), comment.end());
  return zip;
}

}  // namespace kavlen::test
