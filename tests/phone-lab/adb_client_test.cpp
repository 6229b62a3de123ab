// The lab against a peer no one here wrote: Debian's adb client connects to it over TCP,
// runs the program's package query and pushes and installs a package. The adb server is
// started on a port of the test's own, with a home folder of its own, and stopped after.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/phone-lab/support/child_process.h"
#include "tests/phone-lab/support/lab_harness.h"

namespace phonelab {
namespace {

using testing::CommandResult;
using testing::RunCommand;
using testing::RunningLab;

constexpr int kAdbWaitMs = 30000;

bool AdbInstalled() {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::string candidate = folders.substr(start, end - start) + "/adb";
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// One adb server for one test: its own port, home and temporary folder; stopped at the end.
class AdbServer {
 public:
  AdbServer() {
    char pattern[] = "/tmp/phone-lab-adb-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) home_ = pattern;
    port_ = std::to_string(testing::UnusedTcpPort());
  }
  ~AdbServer() {
    Run({"kill-server"});
    if (!home_.empty()) RunCommand({"rm", "-rf", "--", home_}, {}, kAdbWaitMs);
  }
  bool ready() const { return !home_.empty(); }
  const std::string& home() const { return home_; }

  CommandResult Run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"adb", "-P", port_};
    argv.insert(argv.end(), args.begin(), args.end());
    // The adb server keeps its key and log under these; none of the user's are touched. Its
    // search for emulators would take over any listener on 127.0.0.1:5555 and up (another
    // test's phone lab, say): a maximum below the first port turns the search off.
    return RunCommand(argv,
                      {"HOME=" + home_, "TMPDIR=" + home_, "ADB_LOCAL_TRANSPORT_MAX_PORT=5553"},
                      kAdbWaitMs);
  }

 private:
  std::string home_;
  std::string port_;
};

TEST(AdbClientTest, TheClientConnectsQueriesPushesAndInstalls) {
  if (!AdbInstalled()) GTEST_SKIP() << "Debian's adb client is not installed (package adb)";
  struct Case {
    const char* name;
    bool old_device;
    const char* negotiated;  // as the lab logs the handshake
  };
  for (const Case& c : std::vector<Case>{
           {"current device", false, "version 0x01000001 (no data_check)"},
           {"old device", true, "version 0x01000000 (data_check sent and checked)"}}) {
    LabOptions options;
    options.old_device = c.old_device;
    RunningLab lab(options);
    AdbServer adb;
    ASSERT_TRUE(adb.ready());
    const std::string serial = "127.0.0.1:" + std::to_string(lab.port());

    CommandResult connect = adb.Run({"connect", serial});
    ASSERT_EQ(connect.exit_code, 0) << c.name << ": " << connect.output;
    ASSERT_NE(connect.output.find("connected to " + serial), std::string::npos) << connect.output;
    ASSERT_EQ(adb.Run({"-s", serial, "wait-for-device"}).exit_code, 0) << c.name;
    EXPECT_TRUE(lab.log().Contains(c.negotiated)) << c.name << "\n" << lab.log().All();

    CommandResult plain = adb.Run({"-s", serial, "shell", "pm", "path", "kavlen.android"});
    EXPECT_EQ(plain.exit_code, 0) << c.name;
    EXPECT_EQ(plain.output, "package:/data/app/kavlen.android/base.apk\n") << c.name;
    CommandResult premium =
        adb.Run({"-s", serial, "shell", "pm", "path", "kavlen.android.premium"});
    EXPECT_EQ(premium.output, "") << c.name;

    // The client's push: STAT, SEND, DATA chunks of its own size, DONE, QUIT.
    const std::string local = adb.home() + "/package.apk";
    std::string package(150 * 1000, '\0');
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7 % 253);
    std::ofstream(local, std::ios::binary) << package;
    const std::string remote = "/data/local/tmp/Kavlen_Android.apk";
    CommandResult push = adb.Run({"-s", serial, "push", local, remote});
    ASSERT_EQ(push.exit_code, 0) << c.name << ": " << push.output;
    const std::optional<StoredFile> stored = lab.lab().phone().File(remote);
    ASSERT_TRUE(stored) << c.name;
    EXPECT_TRUE(stored->bytes == package) << c.name << ": " << stored->bytes.size() << " bytes";

    EXPECT_EQ(adb.Run({"-s", serial, "shell", "pm", "install", remote}).output, "Success\n")
        << c.name;
    EXPECT_EQ(adb.Run({"-s", serial, "shell", "pm", "path", "kavlen.android.premium"}).output,
              "package:/data/app/kavlen.android.premium/base.apk\n")
        << c.name;
  }
}

// What the program does for --shell-relay, done by Debian's client: push a program, make it
// executable and start it in the background; the lab runs it in its own folder.
TEST(AdbClientTest, TheClientPushesAndStartsAProgramThatOutlivesItsShell) {
  if (!AdbInstalled()) GTEST_SKIP() << "Debian's adb client is not installed (package adb)";
  RunningLab lab(LabOptions{});
  AdbServer adb;
  ASSERT_TRUE(adb.ready());
  const std::string serial = "127.0.0.1:" + std::to_string(lab.port());
  ASSERT_EQ(adb.Run({"connect", serial}).exit_code, 0);
  ASSERT_EQ(adb.Run({"-s", serial, "wait-for-device"}).exit_code, 0);

  const std::string local = adb.home() + "/relay";
  std::ofstream(local) << "#!/bin/sh\necho \"$0 $*\" > \"$2/started.tmp\"\n"
                          "mv \"$2/started.tmp\" \"$2/started\"\nexec sleep 600\n";
  const std::string remote = "/data/local/tmp/kavlen-relay";
  ASSERT_EQ(adb.Run({"-s", serial, "push", local, remote}).exit_code, 0);
  EXPECT_EQ(adb.Run({"-s", serial, "shell", "getprop", "ro.product.cpu.abi"}).output,
            HostAbi() + "\n");
  // Pushed without execute permission (the local file has none): the shell refuses it.
  CommandResult refused = adb.Run({"-s", serial, "shell", remote + " 4779 /data/local/tmp &"});
  EXPECT_NE(refused.output.find("Permission denied"), std::string::npos) << refused.output;
  EXPECT_EQ(adb.Run({"-s", serial, "shell", "chmod", "755", remote}).output, "");
  CommandResult started =
      adb.Run({"-s", serial, "shell",
               "nohup " + remote + " 4779 /data/local/tmp </dev/null >/dev/null 2>&1 &"});
  EXPECT_EQ(started.exit_code, 0) << started.output;
  ASSERT_TRUE(lab.log().WaitFor("start " + remote + " 4779 /data/local/tmp (pid "))
      << lab.log().All();

  const std::string tmp = lab.lab().folder() + "/data/local/tmp";
  std::string line;
  for (int i = 0; i < 1000 && line.empty(); ++i) {  // bounded: ten seconds
    std::ifstream(tmp + "/started") >> std::noskipws >> line;
    if (line.empty()) usleep(10000);
  }
  std::ifstream file(tmp + "/started");
  std::getline(file, line);
  // A script's $0 is the file the system ran: the pushed copy in the lab's folder.
  EXPECT_EQ(line, tmp + "/kavlen-relay 4779 " + tmp);
}

}  // namespace
}  // namespace phonelab
