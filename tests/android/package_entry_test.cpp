// Taking a stored file out of a package: archives written here field by field (each case makes
// one field wrong), one written by Python's zipfile, and the package the build made with
// Android's tools, whose relays are read as a phone's shell would get them.
#include "android/package_entry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "tests/android/support/zip_fixture.h"

namespace kavlen {
namespace {

using test::MakeZip;
using test::ZipFixtureEntry;

const std::string kRelay = "lib/arm64-v8a/libkavlenrelay.so";

std::vector<std::uint8_t> Program(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  return bytes;
}

void Patch32(std::vector<std::uint8_t>* zip, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) (*zip)[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Where the fields of a one-entry archive made by MakeZip lie.
std::size_t DirectoryAt(const std::vector<std::uint8_t>& zip) {
  const std::size_t end = zip.size() - 22;
  return zip[end + 16] | zip[end + 17] << 8 | zip[end + 18] << 16 | zip[end + 19] << 24;
}

TEST(PackageEntry, FindsStoredEntries) {
  const struct {
    const char* name;
    std::vector<ZipFixtureEntry> entries;
    std::string comment;
    std::vector<std::uint8_t> expected;
  } cases[] = {
      {"alone", {{kRelay, Program(5000)}}, "", Program(5000)},
      {"aligned_by_local_padding", {{kRelay, Program(300), 0, 0, 3}}, "", Program(300)},
      {"behind_an_archive_comment", {{kRelay, Program(10)}}, "signed PK\x05\x06 text", Program(10)},
      {"empty_file", {{kRelay, {}}}, "", {}},
      {"among_others_with_longer_and_shorter_names",
       {{"lib/arm64-v8a/libkavlenrelay.so.old", Program(3)},
        {"classes.dex", Program(40), 8},
        {kRelay, Program(77)},
        {"lib/arm64-v8a/libkavlenrelay.s", Program(4)}},
       "",
       Program(77)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(ReadStoredEntry(MakeZip(c.entries, c.comment), kRelay, &out), PackageEntry::kFound);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(PackageEntry, RefusesWhatItCannotHandOutWhole) {
  const std::vector<std::uint8_t> good = MakeZip({{kRelay, Program(100)}});
  const std::size_t directory = DirectoryAt(good);
  const struct {
    const char* name;
    std::function<std::vector<std::uint8_t>()> archive;
    PackageEntry expected;
  } cases[] = {
      {"other_name",
       [] {
         return MakeZip({{"lib/x86_64/libkavlenrelay.so", Program(1)}});
       },
       PackageEntry::kMissing},
      {"no_entries", [] { return MakeZip({}); }, PackageEntry::kMissing},
      {"deflated",
       [] {
         return MakeZip({{kRelay, Program(100), 8}});
       },
       PackageEntry::kCompressed},
      {"encrypted",
       [] {
         return MakeZip({{kRelay, Program(100), 0, 1}});
       },
       PackageEntry::kCompressed},
      {"wrong_crc",
       [] {
         return MakeZip({{kRelay, Program(100), 0, 0, 0, true}});
       },
       PackageEntry::kMalformed},
      {"not_an_archive", [] { return Program(4000); }, PackageEntry::kMalformed},
      {"empty", [] { return std::vector<std::uint8_t>{}; }, PackageEntry::kMalformed},
      {"cut_short", [&] { return std::vector<std::uint8_t>(good.begin(), good.end() - 1); },
       PackageEntry::kMalformed},
      {"directory_beyond_the_end",
       [&] {
         auto z = good;
         Patch32(&z, z.size() - 22 + 16, static_cast<std::uint32_t>(z.size()));
         return z;
       },
       PackageEntry::kMalformed},
      {"more_entries_than_the_directory_holds",
       [] {
         auto z = MakeZip({{"lib/other", Program(5)}});
         z[z.size() - 22 + 8] = z[z.size() - 22 + 10] = 2;
         return z;
       },
       PackageEntry::kMalformed},
      {"local_header_beyond_the_directory",
       [&] {
         auto z = good;
         Patch32(&z, directory + 42, static_cast<std::uint32_t>(directory));
         return z;
       },
       PackageEntry::kMalformed},
      {"size_beyond_the_data",
       [&] {
         auto z = good;
         Patch32(&z, directory + 20, 0xFFFFFFF0u);
         Patch32(&z, directory + 24, 0xFFFFFFF0u);
         return z;
       },
       PackageEntry::kMalformed},
      {"stored_size_differs_from_size",
       [&] {
         auto z = good;
         Patch32(&z, directory + 24, 99);
         return z;
       },
       PackageEntry::kMalformed},
      {"local_name_differs",
       [&] {
         auto z = good;
         z[30] = 'L';
         return z;
       },
       PackageEntry::kMalformed},
      {"local_extra_runs_past_the_directory",
       [&] {
         auto z = good;
         z[28] = 0xFF;
         z[29] = 0xFF;
         return z;
       },
       PackageEntry::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(ReadStoredEntry(c.archive(), kRelay, &out), c.expected);
    EXPECT_TRUE(out.empty());
  }
}

TEST(PackageEntry, Crc32MatchesTheStandardCheckValue) {
  const std::string text = "123456789";
  EXPECT_EQ(ZipCrc32({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}),
            0xCBF43926u);
  EXPECT_EQ(ZipCrc32({}), 0u);
}

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file),
                                   std::istreambuf_iterator<char>());
}

TEST(PackageEntry, ReadsAnArchiveWrittenByPython) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("kavlen-package-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(folder);
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "z.writestr(zipfile.ZipInfo('AndroidManifest.xml'), b'm' * 999, zipfile.ZIP_DEFLATED)\n"
      "z.writestr(zipfile.ZipInfo('lib/arm64-v8a/libkavlenrelay.so'),"
      " bytes(range(256)) * 40, zipfile.ZIP_STORED)\n"
      "z.comment = b'made by python'\n"
      "z.close()\n";
  std::ofstream(folder / "make.py") << script;
  const std::string command =
      "python3 " + (folder / "make.py").string() + " " + (folder / "made.apk").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::vector<std::uint8_t> archive = ReadFile(folder / "made.apk");
  std::filesystem::remove_all(folder);

  std::vector<std::uint8_t> out;
  ASSERT_EQ(ReadStoredEntry(archive, kRelay, &out), PackageEntry::kFound);
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 40; ++i)
    for (int b = 0; b < 256; ++b) expected.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(out, expected);
  out.clear();
  EXPECT_EQ(ReadStoredEntry(archive, "AndroidManifest.xml", &out), PackageEntry::kCompressed);
}

#ifdef KAVLEN_APK_FILE
TEST(PackageEntry, TakesEveryRelayOutOfTheBuiltPackage) {
  const std::vector<std::uint8_t> package = ReadFile(KAVLEN_APK_FILE);
  if (package.empty()) GTEST_SKIP() << "no package at " << KAVLEN_APK_FILE;
  for (const char* abi : {"arm64-v8a", "armeabi-v7a", "x86_64"}) {
    SCOPED_TRACE(abi);
    std::vector<std::uint8_t> relay;
    ASSERT_EQ(ReadStoredEntry(package, std::string("lib/") + abi + "/libkavlenrelay.so", &relay),
              PackageEntry::kFound);
    ASSERT_GT(relay.size(), 4u);
    EXPECT_EQ(std::string(relay.begin(), relay.begin() + 4),
              "\x7F"
              "ELF");
  }
  std::vector<std::uint8_t> dex;
  EXPECT_EQ(ReadStoredEntry(package, "classes.dex", &dex), PackageEntry::kCompressed);
}
#endif

}  // namespace
}  // namespace kavlen
