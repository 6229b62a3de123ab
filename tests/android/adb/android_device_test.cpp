// Finding and opening the Android device, the adb server step, the help dialogs and error
// boxes, and the transfer rules, against a scripted platform and a recording user interface.
#include <gtest/gtest.h>

#include "android/adb/android_device.h"
#include "android/adb/android_platform.h"
#include "base/platform.h"
#include "process/state.h"
#include "tests/android/support/fake_adb_device.h"
#include "tests/android/support/fake_android_platform.h"
#include "tests/fakes/recording_ui.h"

namespace kavlen {
namespace {

constexpr char kAdbNotEnded[] =
    "Failed to terminate the adb process running in background, try closing all other Android "
    "related programs, then click Ok.";
// Status text expected each time a running server is found. Tests compare the status control's
// whole history with it, so the number of repeats matters.
constexpr char kAdbFound[] = "Found ADB running in background, please wait...";

// The recording interface and the scripted platform are members, so they exist before SetUp runs
// and outlast TearDown. Tests change the platform's fields first and then connect.
class AndroidDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    ResetAndroidDevice();
    // An empty address selects the USB path. Tests for TCP fill it in, and TearDown empties it
    // again because it is global.
    AndroidDeviceAddress.clear();
    AndroidFilesFolder = "/opt/kavlen-test";
    test::RecordPauses();
    // Help pages are recorded instead of opened. The lambda holds a pointer to this fixture, so
    // TearDown must remove it before the object is destroyed.
    SetDocumentOpener([this](const std::string& target) { opened.push_back(target); });
  }
  void TearDown() override {
    SetDocumentOpener(nullptr);
    SetAndroidPause(nullptr);
    AndroidDeviceAddress.clear();
    AndroidFilesFolder.clear();
    ResetAndroidDevice();
  }

  // Gives the dialog numbers in the order shown, so one comparison checks which dialogs came, how
  // many and in what order. BoxTexts does the same for error boxes.
  std::vector<int> DialogIds() const {
    std::vector<int> ids;
    for (const ChoiceDialog& d : ui.Dialogs()) ids.push_back(d.id);
    return ids;
  }
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const RecordingUi::Box& b : ui.Boxes()) texts.push_back(b.text);
    return texts;
  }

  RecordingUi ui;
  test::FakeAndroidPlatform platform;
  std::vector<std::string> opened;
};

TEST_F(AndroidDeviceTest, ConnectOpensTheFirstUsbDeviceWithFreshStreamIds) {
  // Leftovers of an earlier connection. The connect must reset them, or the next stream would
  // carry on from id 11 instead of starting afresh.
  AndroidDevice.LocalId = 11;
  AndroidDevice.RemoteId = 4;
  AdbConnected = true;
  ASSERT_TRUE(ConnectAndroidDevice());
  EXPECT_TRUE(AndroidDeviceOpen);
  EXPECT_FALSE(AdbConnected);  // only a handshake connects
  EXPECT_EQ(AndroidDevice.LocalId, 0u);
  EXPECT_EQ(AndroidDevice.RemoteId, 0u);
  EXPECT_EQ(platform.usb_opens, std::vector<std::string>{"3-1.4"});
  EXPECT_TRUE(platform.tcp_opens.empty());
  EXPECT_TRUE(ui.Dialogs().empty());
  EXPECT_TRUE(ui.Boxes().empty());
}

// The platform's behaviour and everything the user should see. searches is played back one entry
// at a time; when it runs out, the test lets each further search find nothing.
struct ConnectFailure {
  const char* name;
  UsbDriverState driver;
  std::vector<std::pair<UsbSearchResult, SystemError>> searches;
  UsbOpenResult open;
  std::vector<int> dialogs;
  std::vector<std::string> boxes;
};

void PrintTo(const ConnectFailure& c, std::ostream* out) {
  *out << c.name;
}

class ConnectFailureTest : public AndroidDeviceTest,
                           public ::testing::WithParamInterface<ConnectFailure> {};

// Each case ends in a failed connect with the device flag clear, and the dialogs and boxes must
// match exactly, so an extra message fails as well.
TEST_P(ConnectFailureTest, TellsTheUserAndFails) {
  const ConnectFailure& c = GetParam();
  platform.driver = c.driver;
  // Both error codes are set in every case, but they differ, 1359 and 5. A box that took its code
  // from the wrong step would therefore show.
  platform.driver_error = 1359;
  for (const auto& s : c.searches) platform.searches.push_back(s);
  platform.search_result = UsbSearchResult::kNone;
  platform.open_result = c.open;
  platform.open_error = 5;

  EXPECT_FALSE(ConnectAndroidDevice()) << c.name;
  EXPECT_FALSE(AndroidDeviceOpen) << c.name;
  EXPECT_EQ(DialogIds(), c.dialogs) << c.name;
  EXPECT_EQ(BoxTexts(), c.boxes) << c.name;
  // Checks the look of whatever boxes there were; for cases without boxes the loop body does not
  // run.
  for (const RecordingUi::Box& box : ui.Boxes()) {
    EXPECT_EQ(box.caption, "Error");
    EXPECT_EQ(box.icon, BoxIcon::kError);
    EXPECT_TRUE(box.owned);
  }
}

// The 31 in this text is the code that the scripted searches return, so the two have to change
// together.
const char kListError[] =
    "Unknown error encountered while looking for connected Android, Error Code: 31, please "
    "close Kavlen and contact support.";

// A missing driver or a failed driver check does not end the connect: the search still runs, finds
// nothing and adds dialog 131. The failing list has a fourth entry that would succeed, yet the
// result is three boxes and dialog 131, so the search is tried three times at most. A device that
// cannot be opened gives a box without a dialog, and one without an ADB interface fails silently.
INSTANTIATE_TEST_SUITE_P(
    Situations, ConnectFailureTest,
    ::testing::Values(
        ConnectFailure{
            "driver missing", UsbDriverState::kMissing, {}, UsbOpenResult::kOpened, {130, 131}, {}},
        ConnectFailure{"driver check fails",
                       UsbDriverState::kError,
                       {},
                       UsbOpenResult::kOpened,
                       {131},
                       {"Unexpected Error while looking for Android device driver, Error Code: "
                        "1359, please close Kavlen and contact support."}},
        ConnectFailure{
            "no device", UsbDriverState::kInstalled, {}, UsbOpenResult::kOpened, {131}, {}},
        ConnectFailure{"device list keeps failing",
                       UsbDriverState::kInstalled,
                       {{UsbSearchResult::kError, 31},
                        {UsbSearchResult::kError, 31},
                        {UsbSearchResult::kError, 31},
                        {UsbSearchResult::kFound, 0}},
                       UsbOpenResult::kOpened,
                       {131},
                       {kListError, kListError, kListError}},
        ConnectFailure{"device cannot be opened",
                       UsbDriverState::kInstalled,
                       {{UsbSearchResult::kFound, 0}},
                       UsbOpenResult::kNoHandle,
                       {},
                       {"Failed to get a handle on the Android device, Error Code: 5, please "
                        "close Kavlen and contact support."}},
        ConnectFailure{"no ADB interface",
                       UsbDriverState::kInstalled,
                       {{UsbSearchResult::kFound, 0}},
                       UsbOpenResult::kNoInterface,
                       {},
                       {}}),
    [](const ::testing::TestParamInfo<ConnectFailure>& info) {
      // GoogleTest allows no spaces in test names, so "no device" becomes no_device. Other
      // punctuation in a case name would need replacing too.
      std::string name = info.param.name;
      for (char& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

// The single scripted error is used up by the first search and the second finds the fake's default
// device. The user has still seen one box, although the connect succeeds.
TEST_F(AndroidDeviceTest, AFailedDeviceListIsAskedForAgain) {
  platform.searches = {{UsbSearchResult::kError, 31}};
  ASSERT_TRUE(ConnectAndroidDevice());
  EXPECT_EQ(platform.usb_searches, 2);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{kListError});
}

// The brackets belong to the address syntax and are gone from the host handed to the platform:
// "[::1]:5555" gives "::1" and 5555. No driver check and no USB open may happen on this path.
TEST_F(AndroidDeviceTest, TcpAddressSkipsUsbAndTheAdbServer) {
  AndroidDeviceAddress = "[::1]:5555";
  platform.processes = {{4321, "adb"}};
  ASSERT_TRUE(ConnectAndroidDevice());
  ASSERT_EQ(platform.tcp_opens.size(), 1u);
  EXPECT_EQ(platform.tcp_opens[0].host, "::1");
  EXPECT_EQ(platform.tcp_opens[0].port, 5555);
  EXPECT_GT(platform.tcp_opens[0].timeout_ms, 0u);
  EXPECT_EQ(platform.driver_checks, 0);
  EXPECT_TRUE(platform.usb_opens.empty());
  EXPECT_TRUE(AndroidDeviceOpen);
  // A device on TCP takes several connections: a running adb server is left alone.
  EXPECT_TRUE(platform.ended.empty());
}

// A refused TCP connection ends in the same dialog, 131, as a USB search without a result.
TEST_F(AndroidDeviceTest, ATcpDeviceThatDoesNotAnswerIsADeviceNotFound) {
  AndroidDeviceAddress = "192.0.2.1:5555";
  platform.tcp_refused = true;
  EXPECT_FALSE(ConnectAndroidDevice());
  EXPECT_FALSE(AndroidDeviceOpen);
  EXPECT_EQ(DialogIds(), std::vector<int>{131});
}

// Closing is repeatable: the second call succeeds without touching the transport, so the close
// count stays at 1. With a transport open, its own close result is passed on to the caller.
TEST_F(AndroidDeviceTest, CloseReleasesTheTransportAndClearsTheFlags) {
  ASSERT_TRUE(ConnectAndroidDevice());
  AdbConnected = true;
  EXPECT_TRUE(CloseAndroidDevice());
  EXPECT_EQ(platform.device->closes(), 1);
  EXPECT_FALSE(AndroidDeviceOpen);
  EXPECT_FALSE(AdbConnected);
  std::uint8_t byte = 0;
  EXPECT_FALSE(UsbWrite(&byte, 1));   // nothing left to write to
  EXPECT_TRUE(CloseAndroidDevice());  // nothing open: still a clean close
  EXPECT_EQ(platform.device->closes(), 1);

  ASSERT_TRUE(ConnectAndroidDevice());
  platform.device->close_result = false;
  EXPECT_FALSE(CloseAndroidDevice());
}

TEST_F(AndroidDeviceTest, TransferFailuresClearBothFlagsButATimeOutDoesNot) {
  ASSERT_TRUE(ConnectAndroidDevice());
  AdbConnected = true;
  std::uint8_t buffer[24];
  // The 99 shows that the read really writes the count. A time-out returns true with a count of 0,
  // so callers have to look at the count as well as the result.
  std::uint32_t count = 99;
  EXPECT_TRUE(UsbRead(buffer, sizeof buffer, &count));  // nothing queued: a time-out
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(AndroidDeviceOpen);
  EXPECT_TRUE(AdbConnected);

  // A failed write clears both flags, not just the connection flag, since the device itself is
  // then taken as lost.
  platform.device->fail_writes = true;
  EXPECT_FALSE(UsbWrite(buffer, sizeof buffer));
  EXPECT_FALSE(AndroidDeviceOpen);
  EXPECT_FALSE(AdbConnected);

  // The failed write cleared the flags but left the transport in place. Setting them by hand lets
  // the read failure be tested separately, without a new connect.
  AndroidDeviceOpen = true;
  AdbConnected = true;
  platform.device->silent_reads_before_unplug = 0;
  EXPECT_FALSE(UsbRead(buffer, sizeof buffer, &count));
  EXPECT_FALSE(AndroidDeviceOpen);
  EXPECT_FALSE(AdbConnected);
}

// The adb server step.

TEST_F(AndroidDeviceTest, NoAdbServerMeansNoWaitAndNoStatus) {
  // Near misses: each name contains "adb" or resembles a background program, yet none is the
  // server. With nothing to end, the connect must not spend the one-second wait.
  platform.processes = {{10, "adbd"}, {11, "sadb"}, {12, "bash"}};
  ASSERT_TRUE(ConnectAndroidDevice());
  EXPECT_TRUE(platform.ended.empty());
  EXPECT_TRUE(ui.History(kControlStatus).empty());
  EXPECT_TRUE(test::RecordedPauses().empty());
}

// Both servers are ended in one round, which costs one wait of 1000 ms, one status line and one
// attempt. The counter starts at 1 and stands at 2 afterwards.
TEST_F(AndroidDeviceTest, EveryAdbServerIsEndedByItsId) {
  platform.processes = {{10, "bash"}, {20, "adb"}, {30, "adb"}};
  ASSERT_TRUE(ConnectAndroidDevice());
  EXPECT_EQ(platform.ended, (std::vector<std::uint64_t>{20, 30}));
  EXPECT_EQ(ui.History(kControlStatus), std::vector<std::string>{kAdbFound});
  EXPECT_EQ(test::RecordedPauses(), std::vector<std::uint32_t>{1000});
  EXPECT_EQ(AdbKillAttempts, 2);
}

// Each of three rounds shows the status, ends process 20 and waits 1000 ms. The fourth look still
// finds the server, which accounts for the fourth status line, and then gives up with the box
// before any USB open. The counter goes back to 1 at that point.
TEST_F(AndroidDeviceTest, AnAdbServerThatWillNotEndGetsThreeAttemptsThenTheBox) {
  platform.processes = {{20, "adb"}};
  platform.unkillable = {20};
  EXPECT_FALSE(ConnectAndroidDevice());
  EXPECT_EQ(platform.ended, (std::vector<std::uint64_t>{20, 20, 20}));
  EXPECT_EQ(test::RecordedPauses(), (std::vector<std::uint32_t>{1000, 1000, 1000}));
  EXPECT_EQ(ui.History(kControlStatus), std::vector<std::string>(4, kAdbFound));
  ASSERT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(ui.Boxes()[0].text, kAdbNotEnded);
  EXPECT_EQ(ui.Boxes()[0].caption, "Error");
  EXPECT_EQ(ui.Boxes()[0].icon, BoxIcon::kExclamation);
  EXPECT_TRUE(ui.Boxes()[0].owned);
  EXPECT_TRUE(platform.usb_opens.empty());
  EXPECT_EQ(AdbKillAttempts, 1);

  // After the box, the next connect has three attempts again.
  platform.ended.clear();
  // The process cannot be ended this time either. Three more tries prove that the box renewed the
  // budget, where a counter left at its end would have allowed none.
  EXPECT_FALSE(ConnectAndroidDevice());
  EXPECT_EQ(platform.ended.size(), 3u);
}

// A successful connect does not put the counter back. Two rounds that worked move it from 1 to 3,
// so process 22 gets a single try before the box appears.
TEST_F(AndroidDeviceTest, SuccessfulConnectsShareTheAttemptBudget) {
  platform.processes = {{20, "adb"}};
  ASSERT_TRUE(ConnectAndroidDevice());  // attempt 1
  platform.processes = {{21, "adb"}};
  ASSERT_TRUE(ConnectAndroidDevice());  // attempt 2
  platform.processes = {{22, "adb"}};
  platform.unkillable = {22};
  EXPECT_FALSE(ConnectAndroidDevice());  // only attempt 3 is left
  EXPECT_EQ(platform.ended, (std::vector<std::uint64_t>{20, 21, 22}));
  EXPECT_EQ(ui.Boxes().size(), 1u);
}

// Failing to read the process list costs the user a box with code 13 but does not stop the
// connect, unlike a server that is found and will not end.
TEST_F(AndroidDeviceTest, AnUnreadableProcessListIsReportedAndTheConnectGoesOn) {
  platform.list_fails = true;
  platform.list_error = 13;
  ASSERT_TRUE(ConnectAndroidDevice());
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{
                            "Failed shutdown ADB if it is running in the background Kavlen may "
                            "have issues connecting, Error Code: 13, please close Kavlen and "
                            "contact support."});
}

// The comparison respects case and refuses longer words such as "adbd" and "adb-sync", and even a
// trailing space. A name with ".exe" counts, also with text after it, as in "adb.exe (32 bit)".
TEST(AdbProcessName, MatchesTheServerOnly) {
  const struct {
    const char* name;
    bool adb;
  } cases[] = {
      {"adb", true},   {"adb.exe", true},   {"adb.exe (32 bit)", true},
      {"adbd", false}, {"adb-sync", false}, {"ADB", false},
      {"sadb", false}, {"ad", false},       {"", false},
      {"adb ", false}, {"Adb.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAdbProcessName(c.name), c.adb) << c.name;
}

// Help dialogs and error boxes.

TEST_F(AndroidDeviceTest, HelpDialogsCarryTheirTextsAndButtons) {
  AndroidHelpDialog(kDriverMissingDialog);
  AndroidHelpDialog(kDeviceNotFoundDialog);
  std::vector<ChoiceDialog> dialogs = ui.Dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].id, 130);
  EXPECT_EQ(dialogs[0].caption, "Android device driver not installed.");
  EXPECT_EQ(dialogs[0].text,
            "Android Device driver not installed.\n"
            "For assistance in installing the driver, please click \"Get Help\".");
  EXPECT_EQ(dialogs[1].id, 131);
  EXPECT_EQ(dialogs[1].caption, "Android device not found.");
  EXPECT_EQ(dialogs[1].text,
            "Android Device not found:\n"
            "Make sure your Android is connected to your PC with a USB cable.\n"
            "Make sure USB Debugging is enabled on your phone under:\n"
            "Settings -> Applications -> Development\n"
            "If you have a new phone, you may need to install a new driver.\n"
            "For further assistance, please click \"Get Help\".");
  for (const ChoiceDialog& d : dialogs)
    EXPECT_EQ(d.buttons, (std::vector<std::string>{"Get Help", "Try Again", "Exit Kavlen"}));
}

// Answers are button indexes: 0 is Get Help, 1 Try Again, 2 Exit Kavlen, and -1 stands for closing
// the dialog. Help opens the page and shows the dialog again, so the answers 0, 0, 1 give three
// dialogs and two pages. Exit sets the stop event, while closing the dialog acts like Try Again.
TEST_F(AndroidDeviceTest, HelpDialogButtons) {
  const struct {
    const char* name;
    std::vector<int> answers;
    std::size_t shown;
    std::size_t pages;
    bool stop;
  } cases[] = {
      {"try again", {1}, 1, 0, false},
      {"exit", {2}, 1, 0, true},
      {"help twice, then try again", {0, 0, 1}, 3, 2, false},
      {"help, then exit", {0, 2}, 2, 1, true},
      {"closed without a button", {-1}, 1, 0, false},
  };
  for (const auto& c : cases) {
    // Each case has its own recorder, so dialogs left from the case before do not add to the
    // count. It receives the dialogs in place of the fixture's ui.
    RecordingUi local;
    // The exit cases set the stop event, and it has to be cleared before the next case checks it.
    ResetProcessState();
    opened.clear();
    for (int answer : c.answers) local.QueueChoice(answer);
    AndroidHelpDialog(kDeviceNotFoundDialog);
    EXPECT_EQ(local.Dialogs().size(), c.shown) << c.name;
    EXPECT_EQ(opened, std::vector<std::string>(c.pages, "/opt/kavlen-test/AndroidDrivers.htm"))
        << c.name;
    EXPECT_EQ(StopEvent().IsSet(), c.stop) << c.name;
  }
}

TEST_F(AndroidDeviceTest, HelpPageLiesBesideTheProgramByDefault) {
  // Without a configured folder the page path is built from the program's own folder.
  AndroidFilesFolder.clear();
  ui.QueueChoice(0);
  // The help answer brings the dialog back, so a second answer is needed to end it.
  ui.QueueChoice(1);
  AndroidHelpDialog(kDriverMissingDialog);
  EXPECT_EQ(opened, std::vector<std::string>{ProgramFolder() + "/AndroidDrivers.htm"});
}

// The code is taken as a wide signed number: 4294967295 prints in full instead of turning into -1,
// and -4 keeps its sign. Zero is printed like any other code.
TEST_F(AndroidDeviceTest, ErrorBoxAppendsTheCodeAndTheAdvice) {
  ShowAndroidError("Something failed", 0);
  ShowAndroidError("Something failed", 4294967295LL);
  ShowAndroidError("Something failed", -4);
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{
                            "Something failed, Error Code: 0, please close Kavlen and contact "
                            "support.",
                            "Something failed, Error Code: 4294967295, please close Kavlen and "
                            "contact support.",
                            "Something failed, Error Code: -4, please close Kavlen and contact "
                            "support."}));
}

// Rules the transports follow.

TEST(DeviceAddress, ParsesHostAndPort) {
  const struct {
    const char* text;
    bool valid;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:5555", true, "127.0.0.1", 5555},
      {"phone.lan:1", true, "phone.lan", 1},
      {"[::1]:65535", true, "::1", 65535},
      {"[fe80::1%eth0]:5555", true, "fe80::1%eth0", 5555},
      {"::1:5555", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {":5555", false, "", 0},
      {"[]:5555", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:123456", false, "", 0},
      {"host:55a5", false, "", 0},
      {"host:+555", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    // Starting values that no valid case expects, so a parser that returned true without writing
    // its outputs would fail. After a refusal the outputs are not checked, and callers should not
    // rely on them.
    std::string host = "unchanged";
    std::uint16_t port = 7;
    EXPECT_EQ(ParseAndroidDeviceAddress(c.text, &host, &port), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

TEST(TransferRules, TimeOutIsTenMillisecondsAByteAndHalfASecond) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 500}, {24, 740}, {4096, 41460}, {65536, 655860}, {0xFFFFFFFFu, 0xFFFFFFFEu}};
  for (const auto& [length, ms] : cases) EXPECT_EQ(AdbTransferTimeoutMs(length), ms) << length;
}

// A bulk transfer ends at a packet shorter than the maximum. 513 bytes in packets of 512 end with
// a packet of one byte, but 1024 bytes are two full packets and need an empty one after them. A
// length of 0 needs none, and a packet size of 0 must give false rather than a division by zero.
TEST(TransferRules, ZeroLengthPacketEndsATransferThatFillsItsLastPacket) {
  const struct {
    std::uint32_t length;
    std::uint16_t packet;
    bool zlp;
  } cases[] = {{512, 512, true},   {1024, 512, true},  {4096, 512, true}, {24, 512, false},
               {513, 512, false},  {64, 64, true},     {0, 512, false},   {512, 0, false},
               {4096, 1024, true}, {4095, 1024, false}};
  for (const auto& c : cases)
    EXPECT_EQ(NeedsZeroLengthPacket(c.length, c.packet), c.zlp) << c.length << "/" << c.packet;
}

// The initialisers give interface number, alternate setting, class, subclass, protocol and then
// the endpoints. An endpoint address with the top bit set is an IN pipe: 0x85 reads from the
// device, 0x06 writes to it.
TEST(AdbInterface, IsChosenByClassAndPipes) {
  using K = UsbEndpointKind;
  const UsbInterfaceInfo storage{0,    0,    0x08,
                                 0x06, 0x50, {{0x81, K::kBulk, 512}, {0x02, K::kBulk, 512}}};
  const UsbInterfaceInfo mtp{1,    0,    0xFF,
                             0xFF, 0x00, {{0x83, K::kBulk, 512}, {0x04, K::kBulk, 512}}};
  // The interrupt endpoint between the two bulk pipes must be passed over without ruling the
  // interface out. The packet sizes differ, 512 and 64, so swapping the two directions would be
  // noticed.
  const UsbInterfaceInfo adb{
      2,    0,    0xFF,
      0x42, 0x01, {{0x85, K::kBulk, 512}, {0x86, K::kInterrupt, 8}, {0x06, K::kBulk, 64}}};
  // Same class and subclass as the adb interface, and both pipes are there; the protocol number
  // alone tells them apart.
  const UsbInterfaceInfo fastboot{3,    0,    0xFF,
                                  0x42, 0x03, {{0x87, K::kBulk, 512}, {0x08, K::kBulk, 512}}};
  const UsbInterfaceInfo adb_in_only{4, 0, 0xFF, 0x42, 0x01, {{0x89, K::kBulk, 512}}};
  // It has a bulk pipe in each direction, yet the isochronous endpoint rules the whole interface
  // out.
  const UsbInterfaceInfo adb_iso{
      5,    0,    0xFF,
      0x42, 0x01, {{0x8A, K::kBulk, 512}, {0x0B, K::kBulk, 512}, {0x8C, K::kIsochronous, 512}}};
  // Lists the OUT pipe before the IN pipe, so the choice has to go by the address bit and not by
  // position. It is also the one candidate with a nonzero alternate setting.
  const UsbInterfaceInfo adb_second{6,    1,    0xFF,
                                    0x42, 0x01, {{0x0D, K::kBulk, 1024}, {0x8E, K::kBulk, 1024}}};

  // Two interfaces qualify here, and the earlier one in the list wins, number 2 before number 6.
  std::optional<AdbUsbPipes> chosen = ChooseAdbInterface({storage, mtp, fastboot, adb, adb_second});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->interface_number, 2);
  EXPECT_EQ(chosen->in, 0x85);
  EXPECT_EQ(chosen->out, 0x06);
  EXPECT_EQ(chosen->in_max_packet, 512);
  EXPECT_EQ(chosen->out_max_packet, 64);

  // The first two have the right class numbers but unsuitable endpoints. The search must go on
  // past them to interface 6 instead of giving up at the first class match.
  chosen = ChooseAdbInterface({adb_in_only, adb_iso, adb_second});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->interface_number, 6);
  EXPECT_EQ(chosen->alternate, 1);
  EXPECT_EQ(chosen->in, 0x8E);
  EXPECT_EQ(chosen->out, 0x0D);

  // When nothing qualifies the result is an empty optional, and an empty list is handled the same
  // way.
  EXPECT_FALSE(ChooseAdbInterface({storage, mtp, fastboot, adb_in_only, adb_iso}));
  EXPECT_FALSE(ChooseAdbInterface({}));
}

}  // namespace
}  // namespace kavlen
