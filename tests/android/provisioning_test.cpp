// Provisioning the phone application against a scripted fake device: which services are
// opened in which order, the file-sync blocks byte for byte, the upload's cut into writes,
// and the install's failures.
#include "android/provisioning.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "android/adb/adb.h"
#include "android/adb/android_device.h"
#include "android/relay/relay_mode.h"
#include "process/state.h"
#include "tests/android/support/fake_adb_device.h"
#include "tests/fakes/recording_ui.h"

namespace kavlen {
namespace {

using test::Bytes;

// The service strings are compared whole with what the program opens and also serve as keys into
// the fake device's overrides, so a changed space or argument order in the program shows up as a
// mismatch here.
constexpr char kProbePremium[] = "shell:pm path kavlen.android.premium";
constexpr char kProbePlain[] = "shell:pm path kavlen.android";
constexpr char kStartPremium[] =
    "shell:am start -n kavlen.android.premium/kavlen.android.premium.Kavlen -a "
    "android.intent.action.MAIN -c android.intent.category.LAUNCHER";
constexpr char kStartPlain[] =
    "shell:am start -n kavlen.android/kavlen.android.Kavlen -a android.intent.action.MAIN -c "
    "android.intent.category.LAUNCHER";
constexpr char kInstall[] = "shell:pm install /data/local/tmp/Kavlen_Android.apk";
constexpr char kRemove[] = "shell:rm /data/local/tmp/Kavlen_Android.apk";
constexpr char kPushed[] = "/data/local/tmp/Kavlen_Android.apk";

// The bytes depend on the position beyond one 256-byte period: i * 31 repeats every 256 bytes, but
// i / 251 has moved on by then. Byte 0 is 0 and byte 4096 is 16, so two neighbouring writes of
// 4096 bytes never look alike, and a write that is dropped, doubled or swapped changes the file.
std::vector<std::uint8_t> Package(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return bytes;
}

// Reads a little-endian length as the sync blocks carry it, whatever the byte order of the host:
// 38 B5 00 00 gives 0xB538, which is 46392. Each byte is widened before its shift, so the top one
// cannot run into a sign bit.
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Each test starts with a finished handshake and an empty package folder. A test that installs
// must call WritePackage itself; without it InstallApp finds no file.
class ProvisioningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before the folder is set and the handshake made, so that both belong to this test and
    // not to the one before it.
    ResetProcessState();
    test::RecordPauses();
    // The running test's name keeps folders apart. A parameterized test's name contains a slash,
    // which adds a directory level, so create_directories is needed to make the whole path.
    folder_ = std::filesystem::temp_directory_path() /
              ("kavlen-provisioning-" +
               std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
    AndroidFilesFolder = folder_.string();
    ASSERT_TRUE(AdbHandshake());
  }
  void TearDown() override {
    // Takes out the pause hook that SetUp put in through RecordPauses, so it does not reach into
    // the next test.
    SetAndroidPause(nullptr);
    AndroidFilesFolder.clear();
    std::filesystem::remove_all(folder_);
  }

  // Binary mode matters because a text stream on Windows would turn every 0x0A of the pattern into
  // two bytes. The file closes when the function returns, so the bytes are flushed before
  // InstallApp reads them. An empty vector leaves an empty file, which is a different case from a
  // missing one.
  void WritePackage(const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(folder_ / "Kavlen_Android.apk", std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  // WRTE payloads the program sent on the stream it opened as `service`.
  std::vector<std::vector<std::uint8_t>> WritesOn(const std::string& service) {
    // The id of the wanted stream while it is the latest one opened, otherwise 0. An OPEN for
    // another service clears it, so later writes are not counted; if the service is opened twice,
    // the writes of both streams come back in one list.
    std::uint32_t local = 0;
    std::vector<std::vector<std::uint8_t>> writes;
    for (const test::HostMessage& m : device->Messages()) {
      if (m.header.command == kAdbOpen) {
        std::string name = m.PayloadText();
        // An OPEN payload ends in a NUL that belongs to its length, so the name has to be compared
        // with one appended. In OPEN and WRTE alike, arg0 is the sender's own id for the stream.
        local = name == service + std::string(1, '\0') ? m.header.arg0 : 0;
      } else if (m.header.command == kAdbWrte && local != 0 && m.header.arg0 == local) {
        writes.push_back(m.payload);
      }
    }
    return writes;
  }

  RecordingUi ui;
  test::InstalledDevice device;
  std::filesystem::path folder_;
};

// Throughput mode asks for the phone program's flow-controlled stream first, and goes on with the
// relay as it always was when the phone's application has none; the default mode never asks.
TEST_F(ProvisioningTest, ThroughputModeAsksForTheFlowControlledStreamFirst) {
  struct Case {
    const char* name;
    bool throughput;
    bool phone_offers_it;
    std::vector<std::string> opened;
    bool flow;
  };
  const Case cases[] = {
      {"default mode", false, true, {"tcp:4779"}, false},
      {"throughput mode, a phone without it", true, false, {"tcp:4780", "tcp:4779"}, false},
      {"throughput mode, the phone program", true, true, {"tcp:4780"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A device for each case keeps the list of opened services to that case alone. It needs its
    // own handshake, since the one in SetUp was made with the fixture's device.
    test::InstalledDevice fresh;
    ASSERT_TRUE(AdbHandshake());
    // With the application not running, tcp:4779 is refused, as the first call in the first-time
    // install shows.
    fresh->app_running = true;
    // An empty script accepts the stream and sends nothing; without the override tcp:4780 is
    // refused.
    if (c.phone_offers_it) fresh->overrides["tcp:4780"] = test::ServiceScript{};
    SetThroughputMode(c.throughput);
    // Starts the flag at the opposite of what is expected, so the check below passes only if
    // OpenRelayStream really set it, to true or to false.
    SetFlowControlledStream(!c.flow);
    EXPECT_TRUE(OpenRelayStream());
    // The mode and the stream flag outlive this test's objects, so the mode goes back after each
    // case and the flag after the loop.
    SetThroughputMode(false);
    EXPECT_EQ(fresh->OpenedServices(), c.opened);
    EXPECT_EQ(FlowControlledStream(), c.flow);
  }
  SetFlowControlledStream(false);
}

TEST_F(ProvisioningTest, FirstTimeInstallOpensTheServicesInOrder) {
  WritePackage(Package(46392));
  // Nothing is installed or running yet, so the relay port is refused and both editions are probed
  // in vain. The same call succeeds at the end because StartPremiumApp has started the application
  // in between.
  EXPECT_FALSE(OpenRelayStream());
  EXPECT_FALSE(ProbeAndStartApp());
  ASSERT_TRUE(InstallApp());
  ASSERT_TRUE(StartPremiumApp());
  EXPECT_TRUE(OpenRelayStream());

  EXPECT_EQ(device->OpenedServices(),
            (std::vector<std::string>{"tcp:4779", kProbePremium, kProbePlain, "sync:", kInstall,
                                      kRemove, kStartPremium, "tcp:4779"}));
  EXPECT_EQ(device->Started(), std::vector<std::string>{"kavlen.android.premium"});
  EXPECT_TRUE(device->Files().empty());  // the pushed copy was removed
  EXPECT_TRUE(device->Faults().empty());
  std::vector<std::uint32_t> ids;
  for (const test::HostMessage& open : device->MessagesOf(kAdbOpen)) {
    ids.push_back(open.header.arg0);
    EXPECT_EQ(open.header.arg1, 0u);
  }
  // Ids begin at 2 and go up by 3 with each OPEN, so the eighth is 2 + 7 * 3 = 23. The second
  // argument of an OPEN is 0 because the other side has not given its id yet.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 5, 8, 11, 14, 17, 20, 23}));
  EXPECT_TRUE(AdbConnected);
}

// A phone's state and what the probe should make of it. An override replaces the device's answer
// for exactly that service: the flag refuses the stream, the list holds the replies. The name
// becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores.
struct ProbeCase {
  const char* name;
  std::set<std::string> installed;
  std::map<std::string, test::ServiceScript> overrides;
  bool found;
  std::vector<std::string> opened;
  std::vector<std::string> started;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ProbeCase; without it a failing case would be printed as raw bytes.
void PrintTo(const ProbeCase& c, std::ostream* out) {
  *out << c.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test beside the fixture's.
class ProbeTest : public ProvisioningTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, StartsTheEditionThatIsThere) {
  const ProbeCase& c = GetParam();
  device->installed = c.installed;
  device->overrides = c.overrides;
  EXPECT_EQ(ProbeAndStartApp(), c.found);
  EXPECT_EQ(device->OpenedServices(), c.opened);
  EXPECT_EQ(device->Started(), c.started);
  EXPECT_TRUE(device->Faults().empty());
}

// The premium edition is asked for first, and a hit ends the search. Any text from pm counts as a
// hit, even an error, so that case tries a start that starts nothing. A refused probe ends the
// search without asking for the plain edition, although it is installed, while a refused start
// leaves the result true.
INSTANTIATE_TEST_SUITE_P(
    Phones, ProbeTest,
    ::testing::Values(ProbeCase{"both_editions",
                                {"kavlen.android", "kavlen.android.premium"},
                                {},
                                true,
                                {kProbePremium, kStartPremium},
                                {"kavlen.android.premium"}},
                      ProbeCase{"plain_edition_only",
                                {"kavlen.android"},
                                {},
                                true,
                                {kProbePremium, kProbePlain, kStartPlain},
                                {"kavlen.android"}},
                      ProbeCase{"neither", {}, {}, false, {kProbePremium, kProbePlain}, {}},
                      ProbeCase{"pm_prints_an_error",
                                {},
                                {{kProbePremium, {false, {"Error: unknown command 'path'\n"}}}},
                                true,
                                {kProbePremium, kStartPremium},
                                {}},
                      ProbeCase{"probe_refused",
                                {"kavlen.android"},
                                {{kProbePremium, {true, {}}}},
                                false,
                                {kProbePremium},
                                {}},
                      ProbeCase{"start_refused_still_counts",
                                {"kavlen.android"},
                                {{kStartPlain, {true, {}}}},
                                true,
                                {kProbePremium, kProbePlain, kStartPlain},
                                {}}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

TEST_F(ProvisioningTest, SyncBlocksAndUploadAreExactForTheShippedPackage) {
  std::vector<std::uint8_t> package = Package(46392);
  WritePackage(package);
  ASSERT_TRUE(InstallApp());

  std::vector<std::vector<std::uint8_t>> writes = WritesOn("sync:");
  ASSERT_EQ(writes.size(), 14u);  // stat, twelve upload writes, quit

  // Name, little-endian length, then the path without a NUL: 4 + 4 + 34 = 42 bytes.
  std::vector<std::uint8_t> stat = Bytes("STAT");
  for (std::uint8_t b : {0x22, 0x00, 0x00, 0x00}) stat.push_back(b);  // 34
  for (char ch : std::string(kPushed)) stat.push_back(static_cast<std::uint8_t>(ch));
  EXPECT_EQ(writes[0], stat);
  EXPECT_EQ(writes[0].size(), 42u);

  // The SEND block takes 4 + 4 + 40 = 48 bytes and the DATA header 8 more, so the package begins
  // at byte 56 of the first upload write and 4040 bytes of it fit there.
  std::vector<std::uint8_t> send = Bytes("SEND");
  for (std::uint8_t b : {0x28, 0x00, 0x00, 0x00}) send.push_back(b);  // 40
  for (char ch : std::string(kPushed) + ",33206") send.push_back(static_cast<std::uint8_t>(ch));
  // The list names its element type because characters and integers mixed in one braced list give
  // the loop no common type to deduce.
  for (std::uint8_t b : std::initializer_list<std::uint8_t>{'D', 'A', 'T', 'A', 0x38, 0xB5, 0, 0})
    send.push_back(b);  // 46392
  ASSERT_EQ(send.size(), 56u);
  // Must hold before the comparisons below, which would read past the end of a shorter write.
  ASSERT_EQ(writes[1].size(), 4096u);
  EXPECT_TRUE(std::equal(send.begin(), send.end(), writes[1].begin()));
  EXPECT_TRUE(std::equal(writes[1].begin() + 56, writes[1].end(), package.begin()));

  // Puts the package together again from its pieces: 4040 bytes, ten writes of 4096 and a last
  // 1392 make 46392.
  std::vector<std::uint8_t> file(writes[1].begin() + 56, writes[1].end());
  for (std::size_t i = 2; i <= 11; ++i) {
    EXPECT_EQ(writes[i].size(), 4096u) << i;
    file.insert(file.end(), writes[i].begin(), writes[i].end());
  }
  ASSERT_EQ(writes[12].size(), 1392u + 8u);
  file.insert(file.end(), writes[12].begin(), writes[12].end() - 8);
  EXPECT_EQ(file, package);
  // In the sync protocol the word after DONE is a modification time and not a length, so no data
  // follows it. The program sends a fixed one; the file's own time would differ on every run.
  const std::vector<std::uint8_t> done = {'D', 'O', 'N', 'E', 0x0A, 0x80, 0x14, 0x4E};
  EXPECT_TRUE(std::equal(done.begin(), done.end(), writes[12].end() - 8));
  EXPECT_EQ(writes[13], (std::vector<std::uint8_t>{'Q', 'U', 'I', 'T', 0, 0, 0, 0}));

  // One DATA block covers the whole package although it is spread over twelve writes: the cut into
  // writes and the cut into blocks are independent.
  EXPECT_EQ(device->DeclaredDataLengths(), std::vector<std::uint32_t>{46392});
  EXPECT_TRUE(device->Faults().empty());
  // The OPENs and the stat request waited half a second for their answer; the upload's writes
  // only for the device's OKAY, one at a time.
  for (std::uint32_t pause : test::RecordedPauses()) EXPECT_EQ(pause, 500u);
  EXPECT_EQ(test::RecordedPauses().size(), 3u + 1u);  // three OPENs and the stat request
}

// Parses an upload as the phone's sync service does and returns the file it carries.
std::vector<std::uint8_t> ParseUpload(const std::vector<std::vector<std::uint8_t>>& writes,
                                      std::vector<std::uint32_t>* chunks) {
  std::vector<std::uint8_t> stream;
  // Joins the writes first, since a block may start in one and end in another. For a package of
  // 100 bytes the stream is 164 long: the DATA block starts at 48, and after it `at` is 156, which
  // leaves exactly the 8 bytes of DONE.
  for (const auto& w : writes) stream.insert(stream.end(), w.begin(), w.end());
  EXPECT_EQ(std::string(stream.begin(), stream.begin() + 4), "SEND");
  std::size_t at = 8 + Le32(&stream[4]);
  std::vector<std::uint8_t> file;
  while (at + 8 <= stream.size() &&
         std::string(stream.begin() + at, stream.begin() + at + 4) == "DATA") {
    std::uint32_t n = Le32(&stream[at + 4]);
    chunks->push_back(n);
    file.insert(file.end(), stream.begin() + at + 8, stream.begin() + at + 8 + n);
    at += 8 + n;
  }
  // Nothing may follow DONE, and nothing other than DONE may have ended the loop.
  EXPECT_EQ(stream.size(), at + 8);
  EXPECT_EQ(std::string(stream.begin() + at, stream.begin() + at + 4), "DONE");
  return file;
}

TEST(PackageUpload, CutsIntoWholeWritesAndNeverSplitsTheDoneBlock) {
  // The expected size of every write, and the length of every DATA block. An upload adds 48 bytes
  // for SEND, 8 for each DATA header and 8 for DONE, so an empty package still makes 64. With
  // 70000 bytes the second DATA header falls 56 bytes into the seventeenth write, as a new block
  // does not start a new write.
  const struct {
    std::size_t size;
    std::vector<std::size_t> writes;
    std::vector<std::uint32_t> chunks;
  } cases[] = {
      {46392, {4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 1400}, {46392}},
      {0, {64}, {0}},
      {100, {164}, {100}},
      {4032, {4096}, {4032}},           // header, package and done fill one write exactly
      {4033, {4089, 8}, {4033}},        // the done block does not fit behind it
      {4040, {4096, 8}, {4040}},        // the first write is full
      {8130, {4096, 4090, 8}, {8130}},  // done does not fit behind the last 4090 bytes
      {8122, {4096, 4090}, {8122}},     // ... and does behind 4082
      {70000,
       {4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096,
        4096, 4096, 440},
       {65536, 4464}},  // the sync service takes 64 KiB per DATA at most
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> package = Package(c.size);
    std::vector<std::vector<std::uint8_t>> writes = BuildPackageUpload(package);
    std::vector<std::size_t> sizes;
    for (const auto& w : writes) sizes.push_back(w.size());
    EXPECT_EQ(sizes, c.writes) << c.size;
    std::vector<std::uint32_t> chunks;
    EXPECT_EQ(ParseUpload(writes, &chunks), package) << c.size;
    EXPECT_EQ(chunks, c.chunks) << c.size;
    // ParseUpload works on the joined bytes and would not notice a DONE block cut in two, so the
    // last write is looked at by itself.
    const std::vector<std::uint8_t>& last = writes.back();
    EXPECT_EQ(std::string(last.end() - 8, last.end() - 4), "DONE") << c.size;
  }
}

TEST_F(ProvisioningTest, APackageOfAnotherSizeIsDeclaredAsMeasured) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{70000}}) {
    std::vector<std::uint8_t> package = Package(size);
    WritePackage(package);
    // A refused rm does not fail the install, so the file stays on the device, and each pass
    // replaces the one before.
    device->overrides[kRemove] = {true, {}};  // keep the pushed copy to compare
    ASSERT_TRUE(InstallApp()) << size;
    ASSERT_EQ(device->Files().count(kPushed), 1u) << size;
    EXPECT_EQ(device->Files().at(kPushed), package) << size;
  }
  // The lengths add up over the three installs; the last package is above 65536 and gives two
  // blocks.
  EXPECT_EQ(device->DeclaredDataLengths(), (std::vector<std::uint32_t>{0, 1000, 65536, 4464}));
  EXPECT_TRUE(device->Faults().empty());
}

TEST_F(ProvisioningTest, AMissingPackageFailsBeforeAnythingIsSent) {
  // The handshake in SetUp has already sent messages, so the count is compared with this and not
  // with zero.
  std::size_t before = device->Messages().size();
  EXPECT_FALSE(InstallApp());
  EXPECT_EQ(device->Messages().size(), before);
  EXPECT_EQ(ui.Text(kControlStatus), "Could not read Kavlen_Android.apk, please reinstall Kavlen.");
  // The link's next status replaces the status line at once: the user learns it from a box.
  auto boxes = ui.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Could not read Kavlen_Android.apk, please reinstall Kavlen.");
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[0].icon, BoxIcon::kError);
  EXPECT_TRUE(AdbConnected);
}

// The script alters the fake device just before InstallApp runs, and `opened` tells how far the
// install got.
struct InstallCase {
  const char* name;
  std::function<void(test::FakeAdbDevice&)> script;
  bool result;
  std::vector<std::string> opened;
};

void PrintTo(const InstallCase& c, std::ostream* out) {
  *out << c.name;
}

class InstallTest : public ProvisioningTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallTest, EndsWithoutWaitingForEver) {
  const InstallCase& c = GetParam();
  // 9000 bytes need three writes, so the upload goes beyond a single one in every case that
  // reaches it.
  std::vector<std::uint8_t> package = Package(9000);
  WritePackage(package);
  c.script(*device);
  EXPECT_EQ(InstallApp(), c.result);
  EXPECT_EQ(device->OpenedServices(), c.opened);
  EXPECT_TRUE(device->Faults().empty());
}

// A refused sync or install stream ends the work with false and opens nothing further. After that
// the result tells that the steps were run, not what the phone answered: a push that fails is
// still followed by pm install and rm, and gives true.
INSTANTIATE_TEST_SUITE_P(
    Devices, InstallTest,
    ::testing::Values(InstallCase{"sync_refused",
                                  [](test::FakeAdbDevice& d) {
                                    d.overrides["sync:"] = {true, {}};
                                  },
                                  false,
                                  {"sync:"}},
                      InstallCase{"install_refused",
                                  [](test::FakeAdbDevice& d) {
                                    d.overrides[kInstall] = {true, {}};
                                  },
                                  false,
                                  {"sync:", kInstall}},
                      InstallCase{"remove_refused",
                                  [](test::FakeAdbDevice& d) {
                                    d.overrides[kRemove] = {true, {}};
                                  },
                                  true,
                                  {"sync:", kInstall, kRemove}},
                      InstallCase{"push_fails",
                                  [](test::FakeAdbDevice& d) {
                                    d.push_failure = "No space left on device";
                                  },
                                  true,
                                  {"sync:", kInstall, kRemove}},
                      InstallCase{"stat_reply_longer_than_the_reply_buffer",
                                  [](test::FakeAdbDevice& d) {
                                    // No STAT anywhere in the reply, so a wait for that marker has
                                    // to end without it.
                                    d.stat_reply = std::vector<std::uint8_t>(10000, 'x');
                                  },
                                  true,
                                  {"sync:", kInstall, kRemove}},
                      InstallCase{"stat_marker_beyond_the_reply_buffer",
                                  [](test::FakeAdbDevice& d) {
                                    // The marker comes only after 5000 other bytes, and the
                                    // install must go on all the same.
                                    d.stat_reply = std::vector<std::uint8_t>(5000, 'y');
                                    d.stat_reply.insert(d.stat_reply.end(), {'S', 'T', 'A', 'T'});
                                  },
                                  true,
                                  {"sync:", kInstall, kRemove}}),
    [](const ::testing::TestParamInfo<InstallCase>& info) { return info.param.name; });

TEST_F(ProvisioningTest, ADeviceLostDuringTheUploadEndsTheInstall) {
  WritePackage(Package(46392));
  // Counts WRTE messages on the sync stream, the only one open by then. The stat request is the
  // first, so the device fails at the fourth, in the middle of the upload's twelve.
  int writes = 0;
  device->on_message = [&](const test::HostMessage& m) {
    if (m.header.command == kAdbWrte && ++writes == 4) device->fail_writes = true;
  };
  EXPECT_FALSE(InstallApp());
  EXPECT_FALSE(AndroidDeviceOpen);
  EXPECT_FALSE(AdbConnected);
  // Neither pm install nor rm is tried once the device is gone.
  EXPECT_EQ(device->OpenedServices(), std::vector<std::string>{"sync:"});
}

}  // namespace
}  // namespace kavlen
