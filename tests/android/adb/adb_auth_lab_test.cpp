// The handshake against the phone lab with authentication required, over ADB on TCP: the
// lab runs as a program of its own and checks the program's signatures and offered key with
// code that shares nothing with the program's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "android/adb/adb.h"
#include "android/adb/adb_key.h"
#include "android/adb/android_device.h"
#include "process/state.h"
#include "tests/fakes/recording_ui.h"
#include "tests/phone-lab/support/child_process.h"

namespace kavlen {
namespace {

namespace fs = std::filesystem;
using phonelab::testing::ChildProcess;

constexpr int kWaitMs = 30000;

std::string FirstLine(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.substr(0, text.find('\n'));
}

// The phone lab on a free loopback port; ended by its id when the object goes.
class LabPhone {
 public:
  explicit LabPhone(std::vector<std::string> args) {
#ifdef PHONE_LAB_BIN
    std::vector<std::string> argv = {PHONE_LAB_BIN, "--address", "127.0.0.1", "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = ChildProcess::Spawn(argv);
    // The line after the address: the address line is then whole.
    if (!child_ || !child_->WaitForOutput("phone-lab: device: ", kWaitMs)) return;
    const std::string marker = "listening on 127.0.0.1:";
    std::size_t at = child_->output().find(marker);
    if (at != std::string::npos) port_ = std::stoi(child_->output().substr(at + marker.size()));
#else
    (void)args;
#endif
  }
  int port() const {
    return port_;
  }
  bool Logged(const std::string& text) {
    return child_ && child_->WaitForOutput(text, kWaitMs);
  }
  std::string Output() const {
    return child_ ? child_->output() : "";
  }

 private:
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

class AuthLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef PHONE_LAB_BIN
    GTEST_SKIP() << "the phone lab is not built here";
#endif
    char pattern[] = "/tmp/kavlen-auth-lab-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    temp_ = pattern;
    saved_folder_ = AdbKeyFolder;
    AdbKeyFolder = temp_ + "/.android";
    ForgetUserAdbKey();
    ResetProcessState();
    ResetAndroidDevice();
  }
  void TearDown() override {
    ResetAndroidDevice();
    AndroidDeviceAddress.clear();
    AdbAuthWaitMs = kAdbAuthWaitDefaultMs;
    AdbKeyFolder = saved_folder_;
    ForgetUserAdbKey();
    std::error_code error;
    if (!temp_.empty()) fs::remove_all(temp_, error);
  }
  bool ConnectTo(const LabPhone& lab) {
    if (lab.port() == 0) return false;
    AndroidDeviceAddress = "127.0.0.1:" + std::to_string(lab.port());
    return ConnectAndroidDevice();
  }
  bool AskedTheUser() const {
    std::vector<std::string> shown = ui_.History(kControlStatus);
    return std::find(shown.begin(), shown.end(), kAdbAllowDebuggingText) != shown.end();
  }
  std::string KeyFolder() const {
    return temp_ + "/.android";
  }

  RecordingUi ui_;
  std::string temp_;

 private:
  std::string saved_folder_;
};

TEST_F(AuthLabTest, AKeyMadeByTheAdbClientIsAcceptedByALabThatTrustsIt) {
  if (access("/usr/bin/adb", X_OK) != 0) GTEST_SKIP() << "Debian's adb client is not installed";
  fs::create_directories(KeyFolder());
  phonelab::testing::CommandResult made = phonelab::testing::RunCommand(
      {"adb", "keygen", KeyFolder() + "/adbkey"}, {"HOME=" + temp_, "TMPDIR=" + temp_}, kWaitMs);
  ASSERT_EQ(made.exit_code, 0) << made.output;
  LabPhone lab({"--auth", "--trust", KeyFolder() + "/adbkey.pub"});
  ASSERT_TRUE(ConnectTo(lab)) << lab.Output();

  EXPECT_TRUE(AdbHandshake()) << lab.Output();
  EXPECT_TRUE(lab.Logged("auth: signature verified with the key of")) << lab.Output();
  EXPECT_EQ(lab.Output().find("public key offered"), std::string::npos);
  EXPECT_FALSE(AskedTheUser());
}

TEST_F(AuthLabTest, TheProgramsNewKeyIsOfferedAndAllowedAfterTheUsersDelay) {
  LabPhone lab({"--auth", "--auth-accept-delay", "300"});
  ASSERT_TRUE(ConnectTo(lab)) << lab.Output();

  EXPECT_TRUE(AdbHandshake()) << lab.Output();
  EXPECT_TRUE(AdbConnected);
  EXPECT_TRUE(AskedTheUser());
  const std::string line = FirstLine(KeyFolder() + "/adbkey.pub");
  ASSERT_FALSE(line.empty());
  EXPECT_TRUE(lab.Logged("auth: public key offered: " + line + "\n")) << lab.Output();

  // The lab keeps the key it allowed: the next connection signs its way in.
  ASSERT_TRUE(CloseAndroidDevice());
  ASSERT_TRUE(ConnectTo(lab));
  EXPECT_TRUE(AdbHandshake());
  EXPECT_TRUE(lab.Logged("auth: signature verified with the key of")) << lab.Output();
}

TEST_F(AuthLabTest, AKeyTheUserNeverAllowsFailsTheHandshakeAfterTheWait) {
  AdbAuthWaitMs = 300;
  LabPhone lab({"--auth", "--auth-reject"});
  ASSERT_TRUE(ConnectTo(lab)) << lab.Output();

  EXPECT_FALSE(AdbHandshake());
  EXPECT_FALSE(AdbConnected);
  EXPECT_TRUE(AndroidDeviceOpen) << "the device stays open for the supervisor's retry";
  EXPECT_TRUE(AskedTheUser());
  EXPECT_TRUE(lab.Logged("auth: the user does not allow the key")) << lab.Output();
}

}  // namespace
}  // namespace kavlen
