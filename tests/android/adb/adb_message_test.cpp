// The ADB message layer against a fake device: the bytes on the wire, the handshake's
// accept and reject rules, stream numbering, replies, foreign headers and the drain.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "android/adb/adb.h"
#include "android/adb/android_device.h"
#include "process/state.h"
#include "tests/android/support/fake_adb_device.h"
#include "tests/android/support/fake_android_platform.h"

namespace kavlen {
namespace {

using test::Bytes;
using test::HeaderBytes;

// Service strings go out with their terminating NUL, and the length must count it: "tcp:4779" has
// 8 characters, so the payload is 9 bytes. Bytes gives the text alone, hence the extra zero here.
std::vector<std::uint8_t> WithNul(std::string_view text) {
  std::vector<std::uint8_t> bytes = Bytes(text);
  bytes.push_back(0);
  return bytes;
}

// Opens a stream the way the program does, with the NUL inside the length passed on. The vector
// stays alive for the whole call, so the pointer remains valid while the message is sent and
// answered.
bool Open(std::string_view service) {
  std::vector<std::uint8_t> bytes = WithNul(service);
  return AdbOpenStream(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// The device member is built before SetUp and destroyed after TearDown, so the fake is in place
// for the whole test body. Tests that set answer_automatically to false must queue every reply
// themselves before the call that reads it.
class AdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    test::RecordPauses();
  }
  // The pause hook is global and outlives the fixture object, so it is taken out again here.
  void TearDown() override { SetAndroidPause(nullptr); }

  test::InstalledDevice device;
};

// Runs the handshake, an open, a write and an acknowledgement, then compares the complete transfer
// log. The data_check values are plain byte sums: "abc" gives 97 + 98 + 99 = 294, which is 0x126
// and goes out as 26 01 00 00. Each magic is the command with all its bits flipped, so 0x43
// becomes 0xBC.
TEST_F(AdbTest, MessagesGoOnTheWireByteForByte) {
  ASSERT_TRUE(AdbHandshake());
  device->installed = {"kavlen.android"};
  device->app_running = true;
  ASSERT_TRUE(Open("tcp:4779"));
  // The fake picks its own stream id, so the expected bytes are built from the id that the open
  // stored. Zero would mean that no id had been taken over.
  const std::uint32_t remote = AndroidDevice.RemoteId;
  ASSERT_NE(remote, 0u);
  ASSERT_TRUE(AdbWrite(Bytes("abc").data(), 3));
  ASSERT_TRUE(AdbSendOkay());

  // Narrowing to one byte fits because the expected headers hold zeros in the other three bytes of
  // the id. A fake that handed out ids above 255 would fail the comparison.
  const std::uint8_t r = static_cast<std::uint8_t>(remote);
  const std::vector<std::vector<std::uint8_t>> expected = {
      // CNXN
      {0x43, 0x4E, 0x58, 0x4E,   // "CNXN"
       0x00, 0x00, 0x00, 0x01,   // version 0x01000000
       0x00, 0x10, 0x00, 0x00,   // largest payload 4096
       0x07, 0x00, 0x00, 0x00,   // "host::" and its NUL
       0x32, 0x02, 0x00, 0x00,   // data_check 562
       0xBC, 0xB1, 0xA7, 0xB1},  // magic
      {'h', 'o', 's', 't', ':', ':', 0},
      // OPEN "tcp:4779"
      {0x4F, 0x50, 0x45, 0x4E,   // "OPEN"
       0x02, 0x00, 0x00, 0x00,   // local id 2
       0x00, 0x00, 0x00, 0x00,   // arg1 0: the device has no id for the stream yet
       0x09, 0x00, 0x00, 0x00,   // 8 characters and the NUL
       0x5C, 0x02, 0x00, 0x00,   // data_check 604
       0xB0, 0xAF, 0xBA, 0xB1},  // magic
      {'t', 'c', 'p', ':', '4', '7', '7', '9', 0},
      // WRTE "abc"
      {0x57, 0x52, 0x54, 0x45,   // "WRTE"
       0x02, 0x00, 0x00, 0x00,   // local id
       r,    0x00, 0x00, 0x00,   // remote id
       0x03, 0x00, 0x00, 0x00,   // length
       0x26, 0x01, 0x00, 0x00,   // data_check 294
       0xA8, 0xAD, 0xAB, 0xBA},  // magic
      {'a', 'b', 'c'},
      // OKAY
      {0x4F, 0x4B, 0x41, 0x59,   // "OKAY"
       0x02, 0x00, 0x00, 0x00,   // local id
       r,    0x00, 0x00, 0x00,   // remote id
       0x00, 0x00, 0x00, 0x00,   // no payload
       0x00, 0x00, 0x00, 0x00,   // no data_check
       0xB0, 0xB4, 0xBE, 0xA6},  // magic
  };
  // Header and payload are separate transfers, so three messages with payloads and one without
  // make seven entries. The OKAY must not be followed by an empty transfer, and an extra or
  // reordered message fails too.
  EXPECT_EQ(device->Transfers(), expected);
}

// The relay's throughput mode asks for larger messages, so that the phone can send the relay's data
// in fewer WRTEs; the default CNXN stays as it is (above).
TEST_F(AdbTest, LargeMessagesAreOfferedInTheCnxnOnRequest) {
  OfferLargeAdbMessages(true);
  const bool connected = AdbHandshake();
  // The offer is a process-wide setting, so it is withdrawn before the first assertion.
  // ASSERT_TRUE leaves the test on failure, and a later withdrawal would then be skipped and
  // change the CNXN of the tests that follow.
  OfferLargeAdbMessages(false);
  ASSERT_TRUE(connected);
  // Entry 0 is the CNXN header alone, because its payload travels as the next transfer. In a CNXN,
  // arg1 carries the largest payload the sender accepts, here 262144 bytes.
  const std::vector<std::uint8_t> cnxn = device->Transfers().at(0);
  ASSERT_EQ(cnxn.size(), kAdbHeaderSize);
  EXPECT_EQ(DecodeAdbHeader(cnxn.data()).arg1, 256u * 1024);
  EXPECT_EQ(AdbOfferedMaxPayload(), kAdbMaxPayload);
}

// Round trip through the 24 header bytes. The two direct byte checks are needed as well, since an
// encoder and decoder sharing the same wrong byte order would still agree with each other.
TEST_F(AdbTest, HeaderDecodesWhatItEncodes) {
  const AdbMessage cases[] = {
      {kAdbWrte, 2, 0x1234, 4096, 0xDEADBEEF, kAdbWrte ^ 0xFFFFFFFFu},
      {0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0, 0},
      {0, 0, 0, 0, 0, 0},
  };
  for (const AdbMessage& m : cases) {
    std::uint8_t bytes[kAdbHeaderSize];
    EncodeAdbHeader(m, bytes);
    EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(m.command));  // little-endian
    // data_length is the fourth 32-bit field and fills bytes 12 to 15, so its highest byte is at
    // 15. For 0xFFFFFFFF that byte is 0xFF, for 4096 it is 0.
    EXPECT_EQ(bytes[15], static_cast<std::uint8_t>(m.data_length >> 24));
    AdbMessage back = DecodeAdbHeader(bytes);
    EXPECT_EQ(back.command, m.command);
    EXPECT_EQ(back.arg0, m.arg0);
    EXPECT_EQ(back.arg1, m.arg1);
    EXPECT_EQ(back.data_length, m.data_length);
    EXPECT_EQ(back.data_check, m.data_check);
    EXPECT_EQ(back.magic, m.magic);
  }
}

// One device reply and the verdict expected for it. The banner is a std::string so that it can
// hold NULs and be empty; check says what happens to the byte sum that HeaderBytes has put in the
// header.
struct HandshakeCase {
  const char* name;
  std::uint32_t command;
  std::uint32_t version;
  std::string banner;
  enum Check { kSum, kZero, kWrong } check;
  bool bad_magic;
  bool accepted;
};

// GoogleTest finds this by argument lookup and prints the case name in a failure, in place of the
// raw bytes of the struct.
void PrintTo(const HandshakeCase& c, std::ostream* out) {
  *out << c.name;
}

class HandshakeTest : public AdbTest, public ::testing::WithParamInterface<HandshakeCase> {};

// Builds a correct reply first and then damages single header fields, so each refusal has one
// known cause. The reply is queued before the handshake runs, because automatic answers are off.
TEST_P(HandshakeTest, AcceptsOnlyADeviceBanner) {
  const HandshakeCase& c = GetParam();
  device->answer_automatically = false;
  std::vector<std::uint8_t> payload = Bytes(c.banner);
  std::vector<std::uint8_t> header = HeaderBytes(c.command, c.version, 4096, payload);
  // Bytes 16 to 19 are data_check and bytes 20 to 23 are magic. Flipping one bit is sure to change
  // the value, whatever the banner sums to.
  if (c.check == HandshakeCase::kZero) std::fill(header.begin() + 16, header.begin() + 20, 0);
  if (c.check == HandshakeCase::kWrong) header[16] ^= 1;
  if (c.bad_magic) header[20] ^= 0x80;
  device->QueueTransfer(header);
  // A header that announces zero bytes is followed by no payload transfer. An empty one queued
  // here would be read in place of the next header.
  if (!payload.empty()) device->QueueTransfer(payload);
  AdbConnected = !c.accepted;  // the handshake must set or clear it either way

  EXPECT_EQ(AdbHandshake(), c.accepted) << c.name;
  EXPECT_EQ(AdbConnected.load(), c.accepted) << c.name;
}

// Properties follow the "device::" prefix directly, so a handshake that compared the whole banner
// would refuse this one.
const std::string kPropertiesBanner =
    "device::ro.product.name=sdk;ro.product.model=Pixel;ro.product.device=generic;"
    "features=shell_v2,cmd,stat_v2";

// A data_check of zero passes with version 0x01000001 and fails with 0x01000000, while a wrong
// nonzero sum fails even with the newer version. Trailing NULs after the prefix are accepted, but
// "device:" is one character short. Banners with NULs need the explicit length, since a
// std::string built from a plain literal ends at the first NUL.
INSTANTIATE_TEST_SUITE_P(
    Replies, HandshakeTest,
    ::testing::Values(
        HandshakeCase{"bare banner", kAdbCnxn, 0x01000000, "device::", HandshakeCase::kSum, false,
                      true},
        HandshakeCase{"banner and one NUL", kAdbCnxn, 0x01000000, std::string("device::\0", 9),
                      HandshakeCase::kSum, false, true},
        HandshakeCase{"banner and four NULs", kAdbCnxn, 0x01000000,
                      std::string("device::\0\0\0\0", 12), HandshakeCase::kSum, false, true},
        HandshakeCase{"banner with properties", kAdbCnxn, 0x01000001, kPropertiesBanner,
                      HandshakeCase::kSum, false, true},
        HandshakeCase{"newer version without data_check", kAdbCnxn, 0x01000001, kPropertiesBanner,
                      HandshakeCase::kZero, false, true},
        HandshakeCase{"old version without data_check", kAdbCnxn, 0x01000000, kPropertiesBanner,
                      HandshakeCase::kZero, false, false},
        HandshakeCase{"wrong data_check", kAdbCnxn, 0x01000001, kPropertiesBanner,
                      HandshakeCase::kWrong, false, false},
        HandshakeCase{"wrong magic", kAdbCnxn, 0x01000000, "device::", HandshakeCase::kSum, true,
                      false},
        HandshakeCase{"another system type", kAdbCnxn, 0x01000000,
                      "recovery::", HandshakeCase::kSum, false, false},
        HandshakeCase{"host banner", kAdbCnxn, 0x01000000, "host::", HandshakeCase::kSum, false,
                      false},
        HandshakeCase{"cut banner", kAdbCnxn, 0x01000000, "device:", HandshakeCase::kSum, false,
                      false},
        HandshakeCase{"no banner", kAdbCnxn, 0x01000000, "", HandshakeCase::kSum, false, false},
        HandshakeCase{"not a connect", kAdbOkay, 0x01000000, "", HandshakeCase::kSum, false,
                      false}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) {
      // GoogleTest accepts letters, digits and underscores in these names and needs them unique:
      // "wrong magic" becomes wrong_magic. Two case names that differ just in punctuation would
      // collide.
      std::string name = info.param.name;
      for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST_F(AdbTest, HandshakeFailsWhenTheDeviceIsSilentOrGone) {
  device->answer_automatically = false;
  // With no silent reads left, the first read already finds the device gone. The flag is set
  // beforehand so that the test sees it being cleared.
  device->silent_reads_before_unplug = 0;
  AdbConnected = true;
  EXPECT_FALSE(AdbHandshake());
  EXPECT_FALSE(AdbConnected);
}

// The banner is 8 + 5000 = 5008 bytes, over the 4096 limit. A refusal that left those bytes unread
// would make the second attempt take a run of 'p' for a header and fail as well.
TEST_F(AdbTest, ABannerLongerThanThePayloadLimitIsRefusedAndReadToItsEnd) {
  device->answer_automatically = false;
  std::string banner = "device::" + std::string(5000, 'p');
  device->QueueTransfer(HeaderBytes(kAdbCnxn, 0x01000001, 4096, Bytes(banner)));
  device->QueueTransfer(Bytes(banner));
  device->QueueMessage(kAdbCnxn, 0x01000001, 4096, Bytes("device::"));
  EXPECT_FALSE(AdbHandshake());
  // The oversized banner was consumed whole, so the next attempt reads the next message.
  EXPECT_TRUE(AdbHandshake());
}

TEST_F(AdbTest, StreamsAreNumberedFromTwoInStepsOfThreeAndAgainAfterAReconnect) {
  test::FakeAndroidPlatform platform;
  // The reconnect opens whatever device the platform holds. Sharing the fixture's fake keeps the
  // messages from before and after the reconnect in one log.
  platform.device = device.shared();
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Open("shell:pm path kavlen.android"));
    ids.push_back(AndroidDevice.LocalId);
    // Drains the stream up to its close, so that no leftover output stands before the reply to the
    // next OPEN.
    AdbCollectOutput(false);
  }
  ASSERT_TRUE(CloseAndroidDevice());
  ASSERT_TRUE(ConnectAndroidDevice());
  ASSERT_TRUE(AdbHandshake());
  ASSERT_TRUE(Open("shell:pm path kavlen.android"));
  ids.push_back(AndroidDevice.LocalId);

  // Ids advance by three within a connection, 2, 5, 8, and start at 2 again after the reconnect.
  // The log below confirms that the same ids went out on the wire, each with arg1 0.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 5, 8, 2}));
  std::vector<std::uint32_t> sent;
  for (const test::HostMessage& m : device->MessagesOf(kAdbOpen)) {
    sent.push_back(m.header.arg0);
    EXPECT_EQ(m.header.arg1, 0u);
  }
  EXPECT_EQ(sent, ids);
  EXPECT_TRUE(device->Faults().empty());
}

TEST_F(AdbTest, OpenAnsweredWithOkayTakesTheDevicesIdAfterThePause) {
  device->answer_automatically = false;
  // In a reply from the device, arg0 is its own id and arg1 is ours. The first stream has local id
  // 2, so this OKAY belongs to it and 0x77 becomes the remote id.
  device->QueueMessage(kAdbOkay, 0x77, 2);
  ASSERT_TRUE(Open("tcp:4779"));
  EXPECT_EQ(AndroidDevice.RemoteId, 0x77u);
  EXPECT_EQ(test::RecordedPauses(), std::vector<std::uint32_t>{500});
}

// The fake answers by itself here and refuses the service. The pause of 500 ms is taken on refusal
// too, and no remote id is stored.
TEST_F(AdbTest, OpenAnsweredWithCloseFails) {
  ASSERT_FALSE(Open("tcp:4779"));  // no phone application listening
  EXPECT_EQ(test::RecordedPauses(), std::vector<std::uint32_t>{500});
  EXPECT_EQ(AndroidDevice.RemoteId, 0u);
  EXPECT_TRUE(AndroidDeviceOpen);  // a refused service is no fault of the device
}

// The first three messages are addressed to stream 99, not to 2. The 100-byte payload has to be
// read along with its header, or its bytes would be taken for the next header, and the foreign
// CLSE must not count as a refusal.
TEST_F(AdbTest, ForeignHeadersBeforeTheReplyAreSkippedWithTheirPayloads) {
  device->answer_automatically = false;
  device->QueueMessage(kAdbWrte, 9, 99, Bytes(std::string(100, 'x')));  // an older stream
  device->QueueMessage(kAdbOkay, 9, 99);
  device->QueueMessage(kAdbClse, 9, 99);
  device->QueueMessage(kAdbOkay, 0x42, 2);
  device->QueueMessage(kAdbWrte, 0x42, 2, Bytes("package:/data/app/x/base.apk\n"));
  device->QueueMessage(kAdbClse, 0x42, 2);

  ASSERT_TRUE(Open("shell:pm path kavlen.android"));
  EXPECT_EQ(AndroidDevice.RemoteId, 0x42u);
  std::vector<std::uint8_t> output = AdbCollectOutput(false);
  EXPECT_EQ(std::string(output.begin(), output.end()), "package:/data/app/x/base.apk\n");
}

// Both messages name stream 2 while the current stream is 5. Once they are skipped there is
// nothing left to read, and the result is an empty optional.
TEST_F(AdbTest, AwaitReplyGivesNothingWhenOnlyOtherStreamsSpeak) {
  device->answer_automatically = false;
  AndroidDevice.LocalId = 5;
  device->QueueMessage(kAdbOkay, 1, 2);
  device->QueueMessage(kAdbWrte, 1, 2, Bytes("late"));
  EXPECT_FALSE(AdbAwaitReply().has_value());
}

TEST_F(AdbTest, WriteAwaitOkayNeedsAnOkayForThisStream) {
  device->answer_automatically = false;
  AndroidDevice.LocalId = 5;
  AndroidDevice.RemoteId = 3;
  device->QueueMessage(kAdbOkay, 8, 5);
  EXPECT_TRUE(AdbWriteAwaitOkay(Bytes("data").data(), 4));
  // The remote id moves from 3 to 8, because the accepted OKAY's arg0 replaces the stored id.
  EXPECT_EQ(AndroidDevice.RemoteId, 8u);

  // A CLSE for this very stream is an answer, but not the one a write needs, so the call fails.
  // Each of the two writes has paused 500 ms.
  device->QueueMessage(kAdbClse, 8, 5);
  EXPECT_FALSE(AdbWriteAwaitOkay(Bytes("data").data(), 4));
  EXPECT_EQ(test::RecordedPauses(), (std::vector<std::uint32_t>{500, 500}));
}

// Two WRTEs come before the CLSE, so two OKAYs go back, each with local id 2 and remote id 7. The
// payload queued behind the CLSE must not reach the output.
TEST_F(AdbTest, CollectOutputAcknowledgesEachWriteAndStopsAtTheClose) {
  device->answer_automatically = false;
  AndroidDevice.LocalId = 2;
  AndroidDevice.RemoteId = 7;
  device->QueueMessage(kAdbWrte, 7, 2, Bytes("one "));
  device->QueueMessage(kAdbOkay, 7, 2);  // ignored inside the drain
  device->QueueMessage(kAdbWrte, 7, 2, Bytes("two"));
  device->QueueMessage(kAdbClse, 7, 2);
  device->QueueMessage(kAdbWrte, 7, 2, Bytes("after the end"));

  std::vector<std::uint8_t> output = AdbCollectOutput(false);
  EXPECT_EQ(std::string(output.begin(), output.end()), "one two");
  std::vector<test::HostMessage> okays = device->MessagesOf(kAdbOkay);
  ASSERT_EQ(okays.size(), 2u);
  for (const test::HostMessage& okay : okays) {
    EXPECT_EQ(okay.header.arg0, 2u);
    EXPECT_EQ(okay.header.arg1, 7u);
  }
}

// The first call returns at "STAT" and leaves the second message queued, so the next call starts
// on a whole header and gets "next".
TEST_F(AdbTest, CollectOutputCanStopAfterTheFirstWrite) {
  device->answer_automatically = false;
  device->QueueMessage(kAdbWrte, 7, 2, Bytes("STAT"));
  device->QueueMessage(kAdbWrte, 7, 2, Bytes("next"));
  std::vector<std::uint8_t> first = AdbCollectOutput(true);
  EXPECT_EQ(std::string(first.begin(), first.end()), "STAT");
  std::vector<std::uint8_t> second = AdbCollectOutput(true);
  EXPECT_EQ(std::string(second.begin(), second.end()), "next");
}

// With a capacity of 64 KiB, sixteen writes of 4096 bytes fill the collection. The later ones must
// still be read and acknowledged, or the next OPEN would find old data instead of its reply.
TEST_F(AdbTest, CollectOutputKeepsTheFirst64KiBAndStaysInStep) {
  device->answer_automatically = false;
  std::vector<std::uint8_t> sent;
  for (int i = 0; i < 20; ++i) {  // 80 KiB in 4 KiB writes
    // Each piece starts at its own value, i * 7, so a dropped, repeated or swapped piece shows up
    // in the comparison.
    std::vector<std::uint8_t> piece(4096);
    for (std::size_t j = 0; j < piece.size(); ++j)
      piece[j] = static_cast<std::uint8_t>(i * 7 + j * 13);
    sent.insert(sent.end(), piece.begin(), piece.end());
    device->QueueMessage(kAdbWrte, 7, 2, piece);
  }
  // A write that straddles the end of the collection.
  std::vector<std::uint8_t> odd(3000, 0xA5);
  device->QueueMessage(kAdbWrte, 7, 2, odd);
  device->QueueMessage(kAdbClse, 7, 2);
  device->QueueMessage(kAdbOkay, 0x55, 2);  // the answer to the next OPEN

  std::vector<std::uint8_t> output = AdbCollectOutput(false);
  ASSERT_EQ(output.size(), kAdbCollectCapacity);
  EXPECT_TRUE(std::equal(output.begin(), output.end(), sent.begin()));
  EXPECT_EQ(device->MessagesOf(kAdbOkay).size(), 21u);  // every write acknowledged
  // The OKAY behind the CLSE is still unread at this point. Getting 0x55 proves that the drain
  // stopped exactly at the end of the closed stream.
  ASSERT_TRUE(Open("shell:next"));
  EXPECT_EQ(AndroidDevice.RemoteId, 0x55u);
}

TEST_F(AdbTest, CollectOutputEndsWhenTheDeviceGoesOrTheProgramStops) {
  device->answer_automatically = false;
  device->QueueMessage(kAdbWrte, 7, 2, Bytes("partial"));
  // Silence alone does not lose the data: after the reads run dry and the device goes, the text
  // already collected is still returned, while both flags are cleared.
  device->silent_reads_before_unplug = 3;
  std::vector<std::uint8_t> output = AdbCollectOutput(false);
  EXPECT_EQ(std::string(output.begin(), output.end()), "partial");
  EXPECT_FALSE(AndroidDeviceOpen);
  EXPECT_FALSE(AdbConnected);

  // The unplugging cleared the flags, so they are set by hand. That leaves KeepRunning as the
  // reason for the empty result, even though a message is waiting.
  AndroidDeviceOpen = true;
  AdbConnected = true;
  KeepRunning = false;
  device->QueueMessage(kAdbWrte, 7, 2, Bytes("never read"));
  EXPECT_TRUE(AdbCollectOutput(false).empty());
}

// Four threads share one device, and each fills its payloads with its own number. Bytes from two
// writers in one payload show as mixed values. The OKAYs, sent on every tenth turn, add
// header-only messages to the contest.
TEST_F(AdbTest, MessagesFromSeveralWritersStayWhole) {
  device->answer_automatically = false;
  constexpr int kWriters = 4;
  constexpr int kEach = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w, &failures] {
      for (int i = 0; i < kEach; ++i) {
        // The remainder is 0 to 4095, so adding one gives sizes from 1 to 4096: never empty and
        // never over the default payload limit.
        std::vector<std::uint8_t> data(1 + (w * 997 + i * 131) % 4096,
                                       static_cast<std::uint8_t>(w));
        if (!AdbWrite(data.data(), static_cast<std::uint32_t>(data.size()))) ++failures;
        if (i % 10 == 0 && !AdbSendOkay()) ++failures;
      }
    });
  }
  // All threads must have ended before the log is read, so that the 4 * 150 = 600 writes are
  // complete.
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(device->Faults().empty());
  std::vector<test::HostMessage> writes = device->MessagesOf(kAdbWrte);
  EXPECT_EQ(writes.size(), static_cast<std::size_t>(kWriters * kEach));
  for (const test::HostMessage& m : writes) {
    // Must stop the test on an empty payload, because the next check reads the first byte.
    ASSERT_FALSE(m.payload.empty());
    EXPECT_EQ(std::count(m.payload.begin(), m.payload.end(), m.payload[0]),
              static_cast<std::ptrdiff_t>(m.payload.size()));
  }
}

}  // namespace
}  // namespace kavlen
