// The channel client through the Linux Desktop Manager layer, against the phone lab's
// Desktop Manager with its phone application: packets both ways, a phone unplugged and plugged
// again, the application quitting, a wrong password and then the right one through the real
// hashing library, and neither password nor digest anywhere the program writes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "adapter/memory_adapter.h"
#include "base/platform.h"
#include "blackberry/desktop_manager.h"
#include "blackberry/usb_client.h"
#include "process/state.h"
#include "tests/fakes/recording_ui.h"
#include "tools/phone-lab/desktop_manager_sim.h"

namespace kavlen {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kWaitMs = 10000;

std::vector<std::uint8_t> Sha1(const std::string& text) {
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha1(), nullptr);
  digest.resize(length);
  return digest;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// An IPv4-looking packet; the phone's device here is a packet socket, which takes any bytes.
Bytes Packet(std::size_t size, std::uint8_t seed) {
  Bytes packet(size);
  for (std::size_t i = 0; i < size; ++i) packet[i] = static_cast<std::uint8_t>(seed + 3 * i);
  packet[0] = 0x45;
  return packet;
}

class LabLog {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock_);
    lines_ += line + "\n";
  }
  std::string All() const {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }

 private:
  mutable std::mutex lock_;
  std::string lines_;
};

class DesktopManagerLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    AdapterDevice = &adapter_;
    WriteOverlapped = &record_;
    folder_ = "/tmp/kavlen-dm-test." + std::to_string(getpid());
    MakeFolder(folder_);
    socket_path_ = folder_ + "/dm";
    int device[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, device), 0);
    kernel_ = device[0];
    phone_device_ = device[1];
    hashing_ = SharedLibrary::Load("sha1", KAVLEN_BIN_DIR);
    ASSERT_TRUE(hashing_);
    hash_ = reinterpret_cast<HashStringFunction>(hashing_->Symbol("hashstring"));
    ASSERT_TRUE(hash_);
  }
  void TearDown() override {
    if (run_.valid()) {
      KeepRunning = false;
      StopEvent().Set();
      EXPECT_EQ(run_.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
      run_.get();
    }
    link_.reset();
    if (sim_) {
      sim_->Stop();
      sim_thread_.join();
      sim_.reset();
    }
    AdapterDevice = nullptr;
    WriteOverlapped = nullptr;
    close(kernel_);
    close(phone_device_);
    unlink(socket_path_.c_str());
    rmdir(folder_.c_str());
  }

  void StartLab(phonelab::DesktopManagerOptions options) {
    options.socket_path = socket_path_;
    sim_ = std::make_unique<phonelab::DesktopManagerSim>(
        std::move(options), phone_device_, [this](const std::string& line) { lab_log_.Add(line); });
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    sim_thread_ = std::thread([this] { sim_->Run(); });
  }
  void StartClient() {
    manager_ = CreateDesktopManager(socket_path_);
    UsbClientHooks hooks;
    hooks.hash_string = [this] { return hash_; };
    link_ = CreateUsbLink(*manager_, std::move(hooks));
    // Whoever reads "Connected" must find the link up already, not a moment later.
    ui_.set_on_text([this](ControlId id, const std::string& text) {
      if (id != kControlStatus || text != kTextConnectedToBlackBerry) return;
      up_when_shown_ = link_->Poll() == LinkUp::kUp && !LinkDown;
    });
    run_ = std::async(std::launch::async, [this] { return link_->Run(); });
  }
  bool WaitStatus(const std::string& text) {
    return ui_.WaitForText(kControlStatus, text, kWaitMs);
  }
  // Until the status `text` has been shown `count` times in all.
  bool WaitStatusCount(const std::string& text, std::size_t count) {
    return ui_.WaitForTextCount(kControlStatus, text, count, kWaitMs);
  }

  // A packet through the whole link each way.
  void ExpectPacketsBothWays(std::uint8_t seed) {
    Bytes up = Packet(1400, seed);
    Bytes frame(4);
    PutFrameCount(frame.data(), static_cast<std::uint32_t>(up.size()));
    frame.insert(frame.end(), up.begin(), up.end());
    SendOutcome sent = link_->Send(frame.data(), static_cast<std::uint32_t>(up.size()));
    EXPECT_EQ(sent.kind, SendOutcome::Kind::kSent);
    EXPECT_EQ(sent.counted, frame.size());
    pollfd p{kernel_, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kWaitMs), 1) << "the phone's device got nothing";
    Bytes got(65536);
    ssize_t n = read(kernel_, got.data(), got.size());
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(got, up);

    Bytes down = Packet(900, static_cast<std::uint8_t>(seed + 1));
    ASSERT_EQ(write(kernel_, down.data(), down.size()), static_cast<ssize_t>(down.size()));
    taken_ += 1;
    ASSERT_TRUE(adapter_.WaitDelivered(taken_, kWaitMs));
    EXPECT_EQ(adapter_.TakeDelivered(), std::vector<Bytes>{down});
  }

  RecordingUi ui_;
  MemoryAdapter adapter_;
  AdapterRecord record_;
  std::string folder_, socket_path_;
  int kernel_ = -1, phone_device_ = -1;
  std::unique_ptr<SharedLibrary> hashing_;
  HashStringFunction hash_ = nullptr;
  LabLog lab_log_;
  std::unique_ptr<phonelab::DesktopManagerSim> sim_;
  std::thread sim_thread_;
  std::unique_ptr<DesktopManager> manager_;
  std::unique_ptr<Link> link_;
  std::future<int> run_;
  std::size_t taken_ = 0;
  std::atomic<bool> up_when_shown_{false};
};

TEST_F(DesktopManagerLinuxTest, PacketsCrossTheChannelBothWays) {
  StartLab({});
  StartClient();
  ASSERT_TRUE(WaitStatus(kTextConnectedToBlackBerry));
  EXPECT_TRUE(up_when_shown_) << "the status said connected before the link was up";
  for (std::uint8_t i = 0; i < 20; ++i) ExpectPacketsBothWays(static_cast<std::uint8_t>(i * 7));
}

TEST_F(DesktopManagerLinuxTest, UnpluggedAndPluggedAgainTheLinkComesBack) {
  StartLab({});
  StartClient();
  ASSERT_TRUE(WaitStatus(kTextConnectedToBlackBerry));
  ExpectPacketsBothWays(1);
  sim_->Command(phonelab::DesktopManagerCommand::kUnplug);
  ASSERT_TRUE(WaitStatus(kTextBlackBerryNotFound));
  EXPECT_TRUE(LinkDown);
  up_when_shown_ = false;
  sim_->Command(phonelab::DesktopManagerCommand::kPlug);
  ASSERT_TRUE(WaitStatusCount(kTextConnectedToBlackBerry, 2));
  EXPECT_TRUE(up_when_shown_) << "the status said connected before the link was up";
  ExpectPacketsBothWays(2);
  EXPECT_TRUE(ui_.Boxes().empty());
}

TEST_F(DesktopManagerLinuxTest, TheChannelOpensOnlyWhileTheApplicationListens) {
  StartLab({});
  StartClient();
  ASSERT_TRUE(WaitStatus(kTextConnectedToBlackBerry));
  sim_->Command(phonelab::DesktopManagerCommand::kAppQuit);
  ASSERT_TRUE(WaitStatus(kTextStartInUsbMode));
  sim_->Command(phonelab::DesktopManagerCommand::kAppStart);
  ASSERT_TRUE(WaitStatusCount(kTextConnectedToBlackBerry, 2));
  ExpectPacketsBothWays(3);
  // Closed by the Desktop Manager: a new attempt, straight back.
  sim_->Command(phonelab::DesktopManagerCommand::kClose);
  ASSERT_TRUE(WaitStatusCount(kTextConnectedToBlackBerry, 3));
  ExpectPacketsBothWays(4);
}

TEST_F(DesktopManagerLinuxTest, AWrongPasswordIsAskedAgainAndTheRightOneOpens) {
  const std::string right = "correct horse", wrong = "battery staple";
  phonelab::DesktopManagerOptions options;
  options.password_digest = Sha1(right);
  options.attempts = 5;
  StartLab(options);
  ui_.QueuePassword(wrong);
  ui_.QueuePassword(right);
  ::testing::internal::CaptureStdout();
  StartClient();
  ASSERT_TRUE(WaitStatus(kTextConnectedToBlackBerry));
  ExpectPacketsBothWays(5);
  KeepRunning = false;
  StopEvent().Set();
  ASSERT_EQ(run_.get(), 1);
  std::string traces = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ui_.PasswordDialogs(), (std::vector<std::uint32_t>{5, 4}));

  // Nothing of either password or of their digests reaches a trace, a status, a box or the
  // lab's log.
  std::string shown = traces + lab_log_.All();
  for (const std::string& status : ui_.History(kControlStatus)) shown += status + "\n";
  for (const RecordingUi::Box& box : ui_.Boxes()) shown += box.text + "\n";
  for (const std::string& secret : {right, wrong, Hex(Sha1(right)), Hex(Sha1(wrong))}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << "leaked: " << secret;
  }
  EXPECT_NE(lab_log_.All().find("password accepted"), std::string::npos);
}

TEST_F(DesktopManagerLinuxTest, ACancelledPasswordStopsTheProgram) {
  phonelab::DesktopManagerOptions options;
  options.password_digest = Sha1("x");
  StartLab(options);
  ui_.QueuePassword(std::nullopt);
  StartClient();
  ASSERT_TRUE(StopEvent().Wait(kWaitMs));
  // Run ends by itself, and the status says why the program stops.
  ASSERT_EQ(run_.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(run_.get(), 1);
  EXPECT_EQ(ui_.Text(kControlStatus), kTextPasswordNull);
  EXPECT_NE(lab_log_.All().find("the password request was cancelled"), std::string::npos);
  EXPECT_EQ(link_->Poll(), LinkUp::kFailed);
}

// What a Linux user needs to hear: where the program looked for the Desktop Manager and how to
// point it elsewhere, not how to reinstall a Windows program.
TEST_F(DesktopManagerLinuxTest, WithNoDesktopManagerTheUserIsToldWhereItWasLookedFor) {
  StartClient();  // nothing listens on the socket
  ASSERT_TRUE(ui_.WaitForBoxes(1, kWaitMs));
  std::vector<RecordingUi::Box> boxes = ui_.Boxes();
  EXPECT_EQ(boxes[0].text, "No BlackBerry Desktop Manager answers at " + socket_path_ +
                               ". Start one there (the phone lab's desktop-manager-sim, for "
                               "instance), or name its socket with --desktop-manager PATH or "
                               "$KAVLEN_DESKTOP_MANAGER.");
  EXPECT_EQ(boxes[0].caption, kCaptionUsbClientError);
  // Once it is there, the next attempt finds the phone.
  StartLab({});
  EXPECT_TRUE(WaitStatus(kTextConnectedToBlackBerry));
}

}  // namespace
}  // namespace kavlen
