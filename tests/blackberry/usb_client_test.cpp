// The BlackBerry channel client against an in-memory Desktop Manager: the attempt loop and its
// status texts, the inbound frame cutting into the adapter, the pump's writes, the event sink
// and its reference count, and the device password challenge.
#include "blackberry/usb_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "adapter/memory_adapter.h"
#include "process/state.h"
#include "tests/blackberry/support/fake_desktop_manager.h"
#include "tests/fakes/link_frames.h"
#include "tests/fakes/recording_ui.h"

namespace kavlen {
namespace {

using test_frames::Bytes;
using testing::FakeDesktopManager;

constexpr std::uint32_t kWaitMs = 10000;

using test_frames::Count;
using test_frames::Frame;
using test_frames::Packet;

// Until `holds` is true, 10 s at most.
template <typename Holds>
bool Eventually(Holds holds) {
  for (std::uint64_t end = MonotonicMs() + kWaitMs; !holds();) {
    if (MonotonicMs() > end) return false;
    SleepMs(5);
  }
  return true;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Repeats of one text in a row count once: the 500 ms checks repeat their text.
std::vector<std::string> Collapsed(std::vector<std::string> texts) {
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

class UsbClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    AdapterDevice = &adapter_;
    WriteOverlapped = &record_;
    hooks_.hash_string = [this] { return hash_; };
    hooks_.link_up = [this] { ++links_up_; };
    client_ = new USBClient(manager_, hooks_);
  }
  void TearDown() override {
    Stop();
    AdapterDevice = nullptr;
    WriteOverlapped = nullptr;
    client_->Release();
  }
  void Start() {
    run_ = std::async(std::launch::async, [this] { return client_->Run(); });
  }
  // Ends Run as the program's shutdown does; its result.
  int Stop() {
    if (!run_.valid()) return -1;
    KeepRunning = false;
    StopEvent().Set();
    EXPECT_EQ(run_.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    return run_.get();
  }
  bool WaitStatus(const std::string& text) {
    return ui_.WaitForText(kControlStatus, text, kWaitMs);
  }
  bool Connect() {
    manager_.SetPhones(1);
    Start();
    return WaitStatus(kTextConnectedToBlackBerry);
  }
  // The next `count` packets delivered to the adapter.
  std::vector<Bytes> Delivered(std::size_t count) {
    taken_ += count;
    EXPECT_TRUE(adapter_.WaitDelivered(taken_, kWaitMs));
    return adapter_.TakeDelivered();
  }

  RecordingUi ui_;
  FakeDesktopManager manager_;
  MemoryAdapter adapter_;
  AdapterRecord record_;
  UsbClientHooks hooks_;
  HashStringFunction hash_ = nullptr;
  std::atomic<int> links_up_{0};
  std::size_t taken_ = 0;
  USBClient* client_ = nullptr;
  std::future<int> run_;
};

// --- The attempt loop ----------------------------------------------------------------------

TEST_F(UsbClientTest, APhonePluggedLaterIsFoundAtTheNextCheck) {
  Start();
  ASSERT_TRUE(WaitStatus(kTextBlackBerryNotFound));
  EXPECT_EQ(client_->state(), USBClient::kWaiting);
  manager_.SetPhones(1);
  ASSERT_TRUE(WaitStatus(kTextConnectedToBlackBerry));
  EXPECT_EQ(Collapsed(ui_.History(kControlStatus)),
            (std::vector<std::string>{kTextCheckingForBlackBerry, kTextBlackBerryNotFound,
                                      kTextFoundBlackBerry, kTextLookingForApplication,
                                      kTextConnectedToBlackBerry}));
  EXPECT_EQ(client_->state(), USBClient::kConnected);
  EXPECT_FALSE(LinkDown);
  EXPECT_EQ(links_up_, 1);
  EXPECT_EQ(manager_.ChannelNames(), std::vector<std::u16string>{u"VEP_NA"});
  for (std::uint32_t item : manager_.ItemsAsked()) EXPECT_EQ(item, 0u);
}

TEST_F(UsbClientTest, TheChannelIsTriedAgainUntilTheApplicationListens) {
  manager_.SetPhones(2);  // only the first is used
  manager_.SetListening(false);
  Start();
  ASSERT_TRUE(WaitStatus(kTextStartInUsbMode));
  ASSERT_TRUE(manager_.WaitForOpenChannels(0, kWaitMs));
  manager_.SetListening(true);
  ASSERT_TRUE(WaitStatus(kTextConnectedToBlackBerry));
  EXPECT_EQ(Collapsed(ui_.History(kControlStatus)),
            (std::vector<std::string>{kTextCheckingForBlackBerry, kTextFoundBlackBerry,
                                      kTextLookingForApplication, kTextStartInUsbMode,
                                      kTextConnectedToBlackBerry}));
  EXPECT_GE(manager_.ChannelNames().size(), 2u);
  for (std::uint32_t item : manager_.ItemsAsked()) EXPECT_EQ(item, 0u);
}

struct StopCase {
  const char* name;
  std::uint32_t phones;
  bool listening;
  const char* wait_for;     // the status when StopEvent comes
  const char* last_status;  // what the status line keeps
};

TEST_F(UsbClientTest, StopEndsRunWhereverItWaits) {
  const StopCase cases[] = {
      {"waiting for a phone", 0, true, kTextBlackBerryNotFound, kTextQuitting},
      {"retrying the channel", 1, false, kTextStartInUsbMode, kTextStartInUsbMode},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    manager_.SetPhones(c.phones);
    manager_.SetListening(c.listening);
    Start();
    ASSERT_TRUE(WaitStatus(c.wait_for));
    StopEvent().Set();  // KeepRunning stays: Run must notice the event itself
    ASSERT_EQ(run_.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_EQ(run_.get(), 1);
    EXPECT_EQ(client_->state(), USBClient::kEnded);
    EXPECT_FALSE(KeepRunning);
    EXPECT_EQ(ui_.Text(kControlStatus), c.last_status);
    EXPECT_TRUE(ui_.Boxes().empty());
  }
}

struct ErrorCase {
  const char* name;
  HResult result;
  const char* box;
};

// Creation fails: the root stays null and using it fails as a null reference, which is the
// Desktop Manager missing. Every attempt meets it again; the box is shown once for all of
// them, and again only once an attempt got further in between.
TEST_F(UsbClientTest, AMissingDesktopManagerIsReportedOnceWhileItStaysMissing) {
  manager_.FailRoot(kResultClassNotRegistered);
  Start();
  ASSERT_TRUE(ui_.WaitForBoxes(1, kWaitMs));
  for (std::uint64_t end = MonotonicMs() + kWaitMs; manager_.root_calls() < 4;) {
    ASSERT_LT(MonotonicMs(), end) << "no new attempt";
    SleepMs(10);
  }
  std::vector<RecordingUi::Box> boxes = ui_.Boxes();
  ASSERT_EQ(boxes.size(), 1u) << "one box for four attempts";
  EXPECT_EQ(boxes[0].text, kTextDesktopManagerMissing);
  EXPECT_EQ(boxes[0].caption, kCaptionUsbClientError);
  EXPECT_EQ(boxes[0].icon, BoxIcon::kError);
  EXPECT_EQ(client_->state(), USBClient::kWaiting);
  // It answers and the link comes up; then it goes again: the user hears of it again.
  manager_.FailRoot(kResultOk);
  manager_.SetPhones(1);
  ASSERT_TRUE(WaitStatus(kTextConnectedToBlackBerry));
  manager_.FailRoot(kResultClassNotRegistered);
  manager_.CloseChannelFromPhone();
  ASSERT_TRUE(ui_.WaitForBoxes(2, kWaitMs));
  manager_.FailRoot(kResultOk);
  EXPECT_TRUE(ui_.WaitForTextCount(kControlStatus, kTextConnectedToBlackBerry, 2, kWaitMs));
  EXPECT_EQ(ui_.Boxes().size(), 2u);
}

TEST_F(UsbClientTest, ErrorTextsFollowTheSystemThenTheCodeRanges) {
  struct Case {
    HResult result;
    const char* text;
  } cases[] = {
      {kResultFail, "Unspecified error"},
      {static_cast<HResult>(0x80040201u), "IDispatch error #1"},
      {static_cast<HResult>(0x8004FFFFu), "IDispatch error #65023"},
      {static_cast<HResult>(0x80040200u), "Unknown error 0x80040200"},
      {static_cast<HResult>(0x80070005u), "Unknown error 0x80070005"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorText(manager_, c.result), c.text) << c.text;
  // Only the system's exact text for a null reference names the Desktop Manager.
  client_->ReportError({kResultPointer});
  client_->ReportError({kResultFail});
  client_->ReportError({kResultQuit});
  std::vector<RecordingUi::Box> boxes = ui_.Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, kTextDesktopManagerMissing);
  EXPECT_EQ(boxes[1].text, "Unspecified error");
  EXPECT_FALSE(KeepRunning) << "the client's own quit ends Run, with no box";
}

// --- Inbound frames ------------------------------------------------------------------------

struct CutCase {
  const char* name;
  Bytes stream;
  std::uint32_t max_read;  // bytes per ReadData
  std::vector<Bytes> packets;
};

TEST_F(UsbClientTest, FramesAreCutOutHoweverTheyArrive) {
  const Bytes a = Packet(60, 1), b = Packet(1500, 2), c = Packet(28, 3);
  const CutCase cases[] = {
      {"one frame over many reads", Frame(b), 7, {b}},
      {"several frames in one read", Join({Frame(a), Frame(b), Frame(c)}), 1u << 20, {a, b, c}},
      {"a count split across reads", Join({Frame(c), Frame(a)}), 3, {c, a}},
      {"an empty frame carries no packet", Join({Frame(a), Count(0), Frame(c)}), 1u << 20, {a, c}},
  };
  ASSERT_TRUE(Connect());
  std::uint32_t packets = 0;
  for (const CutCase& cut : cases) {
    SCOPED_TRACE(cut.name);
    manager_.set_max_read(cut.max_read);
    manager_.Feed(cut.stream);
    std::vector<Bytes> got = Delivered(cut.packets.size());
    EXPECT_EQ(got, cut.packets);
    packets += static_cast<std::uint32_t>(cut.packets.size());
    // Counted once the adapter took it.
    EXPECT_TRUE(ui_.WaitForText(kControlPacketsReceived, std::to_string(packets), kWaitMs));
  }
  EXPECT_EQ(manager_.open_channels(), 1) << "the link stayed up";
}

TEST_F(UsbClientTest, AFrameLargerThanTheBufferGrowsItToExactlyTheFrame) {
  ASSERT_TRUE(Connect());
  EXPECT_EQ(client_->receive_capacity(), kReceiveBufferInitial);
  const Bytes big = Packet(102397, 9);
  manager_.set_max_read(50000);
  manager_.Feed(Frame(big));
  EXPECT_EQ(Delivered(1), std::vector<Bytes>{big});
  EXPECT_EQ(client_->receive_capacity(), big.size() + 4);
  EXPECT_TRUE(ui_.WaitForText(kControlPacketsReceived, "1", kWaitMs));
  EXPECT_FLOAT_EQ(BytesReceived, static_cast<float>(big.size()));
}

TEST_F(UsbClientTest, ACountBeyondTheBoundEndsTheChannelAndTheNextAttemptReopensIt) {
  ASSERT_TRUE(Connect());
  manager_.Feed(Count(kLinkFrameMaxCount + 1));
  ASSERT_TRUE(manager_.WaitForOpenChannels(2, kWaitMs));
  EXPECT_LE(client_->receive_capacity(), kLinkFrameMaxCount + 4u);
  EXPECT_EQ(manager_.live_channels(), 1) << "the ended channel was released";
  // The new channel starts a new stream.
  const Bytes a = Packet(40, 4);
  ASSERT_TRUE(WaitStatus(kTextConnectedToBlackBerry));
  manager_.Feed(Frame(a));
  EXPECT_EQ(Delivered(1), std::vector<Bytes>{a});
}

TEST_F(UsbClientTest, AClosedChannelLeadsToANewAttemptWithTheLinkDownMeanwhile) {
  ASSERT_TRUE(Connect());
  manager_.SetPhones(0);
  manager_.CloseChannelFromPhone();
  ASSERT_TRUE(WaitStatus(kTextBlackBerryNotFound));
  EXPECT_TRUE(LinkDown);
  EXPECT_TRUE(LinkLost);
  EXPECT_EQ(client_->state(), USBClient::kConnected) << "a reconnect keeps the state";
  manager_.SetPhones(1);
  ASSERT_TRUE(manager_.WaitForOpenChannels(2, kWaitMs));
  ASSERT_TRUE(WaitStatus(kTextConnectedToBlackBerry));
  EXPECT_FALSE(LinkDown);
  // The new channel is not ended by the old one's closing.
  const Bytes a = Packet(80, 5);
  manager_.Feed(Frame(a));
  EXPECT_EQ(Delivered(1), std::vector<Bytes>{a});
  EXPECT_EQ(manager_.open_channels(), 2);
}

TEST_F(UsbClientTest, AChannelReleasedUnderTheLoopEndsItWithNoBox) {
  ASSERT_TRUE(Connect());
  client_->ReleaseChannel();  // as a cancelled password request does
  manager_.Feed(Frame(Packet(20, 7)));
  ASSERT_TRUE(manager_.WaitForOpenChannels(2, kWaitMs));
  EXPECT_TRUE(ui_.Boxes().empty());
}

TEST_F(UsbClientTest, AFailedReadIsReportedAndTheChannelOpenedAgain) {
  ASSERT_TRUE(Connect());
  manager_.FailNextReads(kResultFail, 1);
  manager_.Feed(Frame(Packet(10, 6)));
  ASSERT_TRUE(manager_.WaitForOpenChannels(2, kWaitMs));
  std::vector<RecordingUi::Box> boxes = ui_.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Unspecified error");
  EXPECT_EQ(boxes[0].caption, kCaptionUsbClientError);
}

TEST_F(UsbClientTest, AFailedAdapterWriteEndsTheChannel) {
  ASSERT_TRUE(Connect());
  adapter_.FailWrites(5);
  ::testing::internal::CaptureStdout();
  manager_.Feed(Frame(Packet(10, 6)));
  ASSERT_TRUE(manager_.WaitForOpenChannels(2, kWaitMs));
  EXPECT_NE(
      ::testing::internal::GetCapturedStdout().find("ToInside ... The Device IO Control Failed."),
      std::string::npos);
  EXPECT_EQ(PacketsReceived, 0u);
}

TEST_F(UsbClientTest, ShutdownReleasesTheChannelAndEndsWithState2) {
  ASSERT_TRUE(Connect());
  EXPECT_EQ(Stop(), 1);
  EXPECT_EQ(client_->state(), USBClient::kEnded);
  EXPECT_EQ(manager_.live_channels(), 0);
  EXPECT_EQ(client_->references(), 1u) << "the Desktop Manager let go of the sink";
  EXPECT_TRUE(StopEvent().IsSet());
}

// --- Writes from the pump ------------------------------------------------------------------

struct WriteCase {
  const char* name;
  std::int32_t length;
  int failures;  // WriteData calls that fail first
  std::vector<std::size_t> pieces;
};

TEST_F(UsbClientTest, FramesGoOutWholeOrInHalvesAndAFailureIsTriedOnce) {
  ASSERT_TRUE(Connect());
  const WriteCase cases[] = {
      {"1023 bytes in one piece", 1023, 0, {1023}},
      {"1024 bytes in halves", 1024, 0, {512, 512}},
      {"1025 bytes, the larger half last", 1025, 0, {512, 513}},
      {"a failed frame is sent again in halves", 100, 1, {50, 50}},
      {"a failed first half: both halves again", 2000, 1, {1000, 1000}},
      {"two failed tries lose the frame", 100, 3, {}},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = manager_.Writes().size();
    manager_.FailNextWrites(kResultFail, c.failures);
    Bytes frame = Packet(static_cast<std::size_t>(c.length), 7);
    EXPECT_EQ(client_->Write(frame.data(), c.length), !c.pieces.empty()) << "sent or not";
    std::vector<Bytes> writes = manager_.Writes();
    std::vector<std::size_t> pieces;
    Bytes joined;
    for (std::size_t i = before; i < writes.size(); ++i) {
      pieces.push_back(writes[i].size());
      joined.insert(joined.end(), writes[i].begin(), writes[i].end());
    }
    EXPECT_EQ(pieces, c.pieces);
    if (!pieces.empty()) {
      EXPECT_EQ(joined, frame);
    }
    manager_.FailNextWrites(kResultOk, 0);
  }
}

TEST_F(UsbClientTest, AFailedSecondHalfIsSentAloneSoTheStreamStaysInStep) {
  ASSERT_TRUE(Connect());
  Bytes frame = Packet(3000, 8);
  manager_.FailNextWrites(kResultFail, 1, /*after=*/1);  // the first half goes, the second fails
  EXPECT_TRUE(client_->Write(frame.data(), 3000));
  std::vector<Bytes> writes = manager_.Writes();
  ASSERT_EQ(writes.size(), 2u) << "the first half is not sent twice";
  Bytes joined = Join({writes[0], writes[1]});
  EXPECT_EQ(joined, frame);
}

TEST_F(UsbClientTest, WithNoChannelAFrameIsDroppedAndNotSent) {
  Bytes frame = Packet(64, 1);
  EXPECT_FALSE(client_->Write(frame.data(), 64));
  EXPECT_TRUE(manager_.Writes().empty());
}

// A channel's last reference may go after the attempt has ended: here a write of the pump's
// holds it while the channel fails under the loop, and lets go only once the next channel is
// open. The old channel's close notice then comes through its own sink, and the new channel
// carries on: no needless new attempt.
TEST_F(UsbClientTest, ALateCloseNoticeOfTheOldChannelDoesNotEndTheNextOne) {
  ASSERT_TRUE(Connect());
  manager_.HoldWrites(true);
  Bytes frame = Packet(100, 3);
  std::future<bool> write =
      std::async(std::launch::async, [&] { return client_->Write(frame.data(), 100); });
  ASSERT_TRUE(manager_.WaitForHeldWrite(kWaitMs));
  // A count no link carries: the stream cannot be followed, and a new attempt begins.
  manager_.Feed(Count(kLinkFrameMaxCount + 1));
  ASSERT_TRUE(manager_.WaitForOpenChannels(2, kWaitMs));
  ASSERT_TRUE(ui_.WaitForTextCount(kControlStatus, kTextConnectedToBlackBerry, 2, kWaitMs));
  EXPECT_EQ(manager_.live_channels(), 2) << "the write still holds the old channel";
  manager_.HoldWrites(false);
  write.get();
  ASSERT_TRUE(Eventually([&] { return manager_.live_channels() == 1; }));
  // The new channel is still the one open, and it carries frames.
  const Bytes a = Packet(50, 9);
  manager_.Feed(Frame(a));
  EXPECT_EQ(Delivered(1), std::vector<Bytes>{a});
  EXPECT_EQ(manager_.open_channels(), 2) << "a third channel: the old close ended the new one";
}

// --- The event sink ------------------------------------------------------------------------

TEST_F(UsbClientTest, QueryInterfaceAnswersOnlyTheSinkAndUnknown) {
  struct Case {
    const char* name;
    const Guid* iid;
    HResult result;
  } cases[] = {
      {"IChannelEvents", &kIidChannelEvents, kResultOk},
      {"IUnknown", &kIidUnknown, kResultOk},
      {"PhoneChannel", &kIidPhoneChannel, kResultNoInterface},
      {"DesktopManagerRoot", &kIidDesktopManagerRoot, kResultNoInterface},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* out = reinterpret_cast<void*>(0x1);
    std::uint32_t before = client_->references();
    EXPECT_EQ(client_->QueryInterface(*c.iid, &out), c.result);
    if (c.result == kResultOk) {
      EXPECT_EQ(out, static_cast<ChannelEvents*>(client_));
      EXPECT_EQ(client_->references(), before + 1);
      client_->Release();
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(client_->references(), before);
    }
  }
  EXPECT_EQ(client_->OnPoll(), kResultOk);
}

TEST_F(UsbClientTest, ReferencesFromManyThreadsAddUpAndTheLastReleaseEndsTheObject) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 10000; ++i) {
        client_->AddRef();
        client_->Release();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(client_->references(), 1u);
  // A second client dropped by its only holder is gone (AddressSanitizer sees a leak or a
  // double free otherwise); the count it reports on the way out is 0.
  auto* other = new USBClient(manager_, hooks_);
  EXPECT_EQ(other->AddRef(), 2u);
  EXPECT_EQ(other->Release(), 1u);
  EXPECT_EQ(other->Release(), 0u);
}

// --- The password challenge ----------------------------------------------------------------

// The fake hashing function answers in a buffer of its own, as the library does (the caller
// may overwrite it).
std::string last_hashed;  // what it was given
const char* hash_answer = "";
char hash_buffer[64];
const char* FakeHash(const char* text) {
  last_hashed = text;
  std::snprintf(hash_buffer, sizeof hash_buffer, "%s", hash_answer);
  return hash_buffer;
}

struct AnswerCase {
  const char* name;
  const char* hash_text;
  std::uint8_t first, second, last;
};

TEST_F(UsbClientTest, TheHashTextBecomesTwentyBytes) {
  const AnswerCase cases[] = {
      {"lower case", "0123456789abcdef0123456789abcdef012345ff", 0x01, 0x23, 0xFF},
      {"upper case alike", "0123456789ABCDEF0123456789ABCDEF012345FF", 0x01, 0x23, 0xFF},
      {"not a digit at the first place", "G123456789abcdef0123456789abcdef01234567", 0x01, 0x23,
       0x67},
      {"not a digit at the second place", "0G23456789abcdef0123456789abcdef01234567", 0x00, 0x23,
       0x67},
      {"only the first 40 are read", "0123456789abcdef0123456789abcdef01234567EXTRA", 0x01, 0x23,
       0x67},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t answer[kChallengeAnswerSize + 1];
    std::fill(std::begin(answer), std::end(answer), 0xAA);
    HashTextToAnswer(c.hash_text, answer);
    EXPECT_EQ(answer[0], c.first);
    EXPECT_EQ(answer[1], c.second);
    EXPECT_EQ(answer[kChallengeAnswerSize - 1], c.last);
    EXPECT_EQ(answer[kChallengeAnswerSize], 0xAA) << "exactly 20 bytes written";
  }
}

struct ChallengeCase {
  const char* name;
  std::optional<std::string> typed;  // nullopt: Cancel
  std::uint32_t attempts;
  HResult result;
  std::string hashed;
};

TEST_F(UsbClientTest, TheChallengeAsksHashesAndAnswers) {
  const ChallengeCase cases[] = {
      {"a password", std::string("secret"), 9, kResultOk, "secret"},
      {"an empty password is an answer", std::string(), 1, kResultOk, ""},
      {"cut to 1023 characters", std::string(1500, 'p'), 0, kResultOk, std::string(1023, 'p')},
  };
  hash_ = FakeHash;
  hash_answer = "a94a8fe5ccb19ba61c4c0873d391e987982fbbd3";
  for (const ChallengeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.QueuePassword(c.typed);
    std::uint8_t answer[kChallengeAnswerSize] = {};
    EXPECT_EQ(client_->OnPasswordChallenge(c.attempts, answer), c.result);
    EXPECT_EQ(ChallengeAttempts, c.attempts);
    EXPECT_EQ(ui_.PasswordDialogs().back(), c.attempts);
    EXPECT_EQ(last_hashed, c.hashed);
    EXPECT_EQ(answer[0], 0xA9);
    EXPECT_EQ(answer[19], 0xD3);
    // The program keeps no hash: the digest's text is gone from the library's buffer.
    EXPECT_EQ(std::string(hash_buffer, 40), std::string(40, '\0'));
  }
  EXPECT_FALSE(StopEvent().IsSet());
}

TEST_F(UsbClientTest, WithTheHashingLibraryGoneTheChallengeFailsWithNoDialog) {
  hash_ = nullptr;
  std::uint8_t answer[kChallengeAnswerSize] = {};
  EXPECT_EQ(client_->OnPasswordChallenge(4, answer), kResultFail);
  EXPECT_EQ(ChallengeAttempts, 4u);
  EXPECT_TRUE(ui_.PasswordDialogs().empty());
}

TEST_F(UsbClientTest, ACancelledChallengeStopsTheProgramAndReleasesTheChannel) {
  hash_ = FakeHash;
  ASSERT_TRUE(Connect());
  ui_.QueuePassword(std::nullopt);
  std::uint8_t answer[kChallengeAnswerSize] = {};
  // From a thread of the Desktop Manager's, as the challenge comes.
  std::uint64_t start = MonotonicMs();
  HResult result =
      std::async(std::launch::async, [&] { return manager_.Challenge(3, answer); }).get();
  EXPECT_EQ(result, kResultFail);
  // The release was the channel's last reference, so its close notice came: the wait for it
  // did not run out its 5 s.
  EXPECT_LT(MonotonicMs() - start, kChannelClosedWaitMs - 1000);
  std::vector<std::string> statuses = ui_.History(kControlStatus);
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), kTextPasswordNull), statuses.end());
  EXPECT_TRUE(StopEvent().IsSet());
  EXPECT_EQ(manager_.live_channels(), 0);
  // Run ends on its own at its next look at StopEvent.
  EXPECT_EQ(run_.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
}

}  // namespace
}  // namespace kavlen
