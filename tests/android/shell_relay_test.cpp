// The relay run as the phone's shell user, against the scripted device: the ABI asked of the
// phone, the program taken out of the package (or the build) for that ABI, pushed executable
// and started in the background; and what happens when the phone, the package or the push
// fails.
#include "android/shell_relay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "android/adb/adb.h"
#include "android/adb/android_device.h"
#include "process/state.h"
#include "tests/android/support/fake_adb_device.h"
#include "tests/android/support/zip_fixture.h"
#include "tests/fakes/recording_ui.h"

namespace kavlen {
namespace {

// Also the key under which the scripted device finds its answer, so it must match the opened
// service to the letter.
constexpr char kAbi[] = "shell:getprop ro.product.cpu.abi";
constexpr char kChmod[] = "shell:chmod 755 /data/local/tmp/kavlen-relay";
// The & lets the shell return at once; nohup and the three redirections keep the relay from
// depending on the shell's streams after that.
constexpr char kStart[] =
    "shell:nohup /data/local/tmp/kavlen-relay --log-dir /data/local/tmp </dev/null >/dev/null "
    "2>&1 &";
constexpr char kPushed[] = "/data/local/tmp/kavlen-relay";

// Repeatable bytes that differ by mark: 'p' and 'b' already differ at index 0, so comparing
// contents tells which program was taken. Values wrap at 256.
std::vector<std::uint8_t> Program(char abi_mark, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(abi_mark + i * 13);
  return bytes;
}

class ShellRelayTest : public ::testing::Test {
 protected:
  // The handshake comes last and talks to `device`, a member that exists before SetUp runs. The
  // test's name in the folder keeps the files of two tests apart.
  void SetUp() override {
    ResetProcessState();
    test::RecordPauses();
    root_ =
        std::filesystem::temp_directory_path() /
        ("kavlen-shell-relay-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "bin");
    AndroidFilesFolder = (root_ / "bin").string();
    ASSERT_TRUE(AdbHandshake());
  }
  // The pause hook and the files folder are process-wide and would outlive the fixture, so both
  // are put back before the folder is deleted.
  void TearDown() override {
    SetAndroidPause(nullptr);
    AndroidFilesFolder.clear();
    std::filesystem::remove_all(root_);
  }

  void PhoneSaysAbi(const std::string& output) { device->overrides[kAbi] = {false, {output}}; }

  void WritePackage(const std::vector<test::ZipFixtureEntry>& entries) {
    Write(root_ / "bin" / "Kavlen_Android.apk", test::MakeZip(entries));
  }
  // An ofstream creates no folders, so the parents are made first. Opening truncates, which lets a
  // later case replace the package of an earlier one.
  static void Write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  // The SEND request's "path,mode" on the sync stream.
  std::string SendTarget() {
    // A sync request is its four-letter name, a four-byte little-endian length and then the data,
    // so the target starts at offset 8. Only the lowest length byte is read, which is enough below
    // 256: the path's 28 characters and ",33261" make 34.
    for (const test::HostMessage& m : device->MessagesOf(kAdbWrte)) {
      const std::string text = m.PayloadText();
      if (text.rfind("SEND", 0) != 0) continue;
      const std::size_t length = static_cast<std::uint8_t>(text[4]);
      return text.substr(8, length);
    }
    // Empty when no WRTE began with SEND, so a comparison with the expected target fails.
    return "";
  }

  RecordingUi ui;
  test::InstalledDevice device;
  std::filesystem::path root_;
};

TEST_F(ShellRelayTest, PushesThePhonesRelayExecutableAndStartsItInTheBackground) {
  // A sync DATA chunk holds at most 65,536 bytes, so 70,000 need at least two.
  const std::vector<std::uint8_t> arm64 = Program('a', 70000);  // more than one DATA chunk
  // Another ABI's program comes first in the package: taking the first entry that looks like a
  // relay would push the wrong bytes.
  WritePackage({{"lib/x86_64/libkavlenrelay.so", Program('x', 500)},
                {"lib/arm64-v8a/libkavlenrelay.so", arm64},
                {"classes.dex", Program('d', 100), 8}});
  // The line ending has to go before the ABI becomes part of an entry name such as
  // lib/arm64-v8a/libkavlenrelay.so.
  PhoneSaysAbi("arm64-v8a\r\n");

  ASSERT_TRUE(StartShellRelay());
  // The order matters: the ABI picks the program to push, chmod needs the pushed file, and the
  // start needs it executable.
  EXPECT_EQ(device->OpenedServices(), (std::vector<std::string>{kAbi, "sync:", kChmod, kStart}));
  ASSERT_EQ(device->Files().count(kPushed), 1u);
  EXPECT_EQ(device->Files().at(kPushed), arm64);
  EXPECT_EQ(SendTarget(), "/data/local/tmp/kavlen-relay,33261");  // 0100755
  // Only the four OPENs wait the reply pause; the upload goes at the device's pace.
  EXPECT_EQ(test::RecordedPauses().size(), 4u);
  EXPECT_EQ(ui.Text(kControlStatus), "Starting Kavlen's relay on your Android");
  EXPECT_TRUE(ui.Boxes().empty());
  EXPECT_TRUE(device->Faults().empty());
}

TEST_F(ShellRelayTest, FindsTheRelayWhereThePackageOrTheBuildHasIt) {
  // With the program in both places the package wins; the build's copy counts only when the
  // package lacks the ABI.
  const struct {
    const char* name;
    bool package_has_abi;
    bool build_has_abi;
    bool found;
    const char* source_ends;
  } cases[] = {
      {"package", true, true, true, "Kavlen_Android.apk:lib/x86_64/libkavlenrelay.so"},
      {"build_when_the_package_lacks_the_abi", false, true, true, "phone/x86_64/kavlen-relay"},
      {"neither", false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the build's program left by the case before, which "neither" would otherwise find.
    std::filesystem::remove_all(root_ / "phone");
    WritePackage(
        {{c.package_has_abi ? "lib/x86_64/libkavlenrelay.so" : "lib/arm64-v8a/libkavlenrelay.so",
          Program('p', 64)}});
    // The build's programs lie in phone, beside the bin folder that AndroidFilesFolder names.
    if (c.build_has_abi) Write(root_ / "phone" / "x86_64" / "kavlen-relay", Program('b', 32));
    std::vector<std::uint8_t> program;
    std::string source;
    ASSERT_EQ(FindRelayProgram("x86_64", &program, &source), c.found);
    if (!c.found) continue;
    EXPECT_TRUE(source.ends_with(c.source_ends)) << source;
    EXPECT_EQ(program, c.package_has_abi ? Program('p', 64) : Program('b', 32));
  }
}

TEST_F(ShellRelayTest, AnAbiIsANameNeverAPath) {
  // The file really exists, so a refusal is due to the name: "../phone/x86_64" joined to the phone
  // folder would lead straight to it, and "X86_64" would match on a file system that ignores case.
  Write(root_ / "phone" / "x86_64" / "kavlen-relay", Program('b', 32));
  std::vector<std::uint8_t> program;
  std::string source;
  for (const char* abi : {"../phone/x86_64", "x86_64/..", "", "x86 64", "X86_64"})
    EXPECT_FALSE(FindRelayProgram(abi, &program, &source)) << abi;
}

TEST_F(ShellRelayTest, FailuresStopBeforeTheNextStep) {
  // `opened` shows how far the start got: without an ABI or a program no sync stream is opened,
  // and after a refused push there is no chmod and no start. A box appears only where the status
  // asks for a reinstall; the cases that retry show the status alone.
  const struct {
    const char* name;
    std::string abi_output;
    bool package;
    std::string push_failure;
    std::vector<std::string> opened;
    const char* status;
    bool box;
  } cases[] = {
      {"phone_tells_no_abi",
       "\n",
       true,
       "",
       {kAbi},
       "Your Android did not tell its processor type, retrying.",
       false},
      {"no_relay_for_the_abi",
       "mips\n",
       true,
       "",
       {kAbi},
       "Kavlen has no relay for your Android's processor (mips), please reinstall Kavlen.",
       true},
      {"no_package_and_no_build",
       "x86_64\n",
       false,
       "",
       {kAbi},
       "Kavlen has no relay for your Android's processor (x86_64), please reinstall Kavlen.",
       true},
      {"push_refused",
       "x86_64\n",
       true,
       "couldn't create file: Read-only file system",
       {kAbi, "sync:"},
       "Could not copy Kavlen's relay to your Android, retrying.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a device of its own, so its services and faults start empty; that is why the
    // override is set here and the handshake done again.
    test::InstalledDevice fresh;
    fresh->overrides[kAbi] = {false, {c.abi_output}};
    fresh->push_failure = c.push_failure;
    std::filesystem::remove(root_ / "bin" / "Kavlen_Android.apk");
    // The package holds x86_64 alone, so "mips" fails although a package is there.
    if (c.package) WritePackage({{"lib/x86_64/libkavlenrelay.so", Program('x', 10)}});
    ASSERT_TRUE(AdbHandshake());
    // Takes this case's status and boxes apart from the fixture's `ui`, so the box count starts at
    // zero each time.
    RecordingUi local_ui;
    EXPECT_FALSE(StartShellRelay());
    EXPECT_EQ(fresh->OpenedServices(), c.opened);
    EXPECT_EQ(local_ui.Text(kControlStatus), c.status);
    ASSERT_EQ(local_ui.Boxes().size(), c.box ? 1u : 0u);
    if (c.box) {
      EXPECT_EQ(local_ui.Boxes()[0].text, c.status);
    }
    EXPECT_TRUE(fresh->Faults().empty());
  }
}

}  // namespace
}  // namespace kavlen
