// The link logs: where they go, how messages reach the file, and a log that cannot be written.
#include "bluetooth/link_log.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "tests/bluetooth/support/log_folder.h"

namespace kavlen {
namespace {

using testing::LogFolder;

TEST(LinkLogPathTest, TheLogTakesThePlaceOfTheProgramsName) {
  struct Case {
    const char* program;
    const char* expected;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Kavlen\\Kavlen.exe", "C:\\Program Files\\Kavlen\\BroadcomLog.txt"},
      // The first "Kavlen.exe" is where the name goes, even inside a folder's name.
      {"D:\\Kavlen.exe.old\\Kavlen.exe", "D:\\BroadcomLog.txt"},
      // A program of another name: the log still lies in its folder.
      {"/usr/local/bin/kavlen", "/usr/local/bin/BroadcomLog.txt"},
      {"kavlen", "BroadcomLog.txt"},
  };
  for (const Case& test : cases)
    EXPECT_EQ(LinkLogPath(test.program, kWidcommLinkLogName), test.expected) << test.program;
}

TEST(LinkLogTest, MessagesGoBackToBackWithNumbersRightAfterTheirTextAndCrLfLineEnds) {
  LogFolder folder;
  LinkLog log(kSocketLinkLogName);
  log.Text("Connecting to Device, Code:").Signed(0).Text("\n").Flush();
  log.Text("Getting next service on the list with code: ").Signed(-1).Text("\n").Flush();
  log.Unsigned(4294967295u).Text(" Bluetooth Service records found.\n").Flush();
  log.Line("Disconnected! \n");
  log.Line("Done trying to Reconnect, Closing...");
  EXPECT_EQ(folder.Read(kSocketLinkLogName),
            "Connecting to Device, Code:0\r\n"
            "Getting next service on the list with code: -1\r\n"
            "4294967295 Bluetooth Service records found.\r\n"
            "Disconnected! \r\n"
            "Done trying to Reconnect, Closing...");
}

TEST(LinkLogTest, AMainLoopStartsTheFileAfreshAndTheOtherWritersAppend) {
  LogFolder folder;
  {
    LinkLog old(kWidcommLinkLogName);
    old.Line("from the last run\n");
  }
  LinkLog main(kWidcommLinkLogName, LinkLog::Mode::kFresh);
  main.Line("Inquiring for Devices.\n");
  {
    LinkLog other(kWidcommLinkLogName, LinkLog::Mode::kAppend);
    other.Line("Bluetooth Connected\n");
  }
  main.Line("Connected to Kavlen\n");
  EXPECT_EQ(folder.Read(kWidcommLinkLogName),
            "Inquiring for Devices.\r\nBluetooth Connected\r\nConnected to Kavlen\r\n");
}

TEST(LinkLogTest, WritersOnTwoThreadsAppendingAtOnceLoseNoLine) {
  // The main loop and the stack's notifications write "BroadcomLog.txt" through streams of
  // their own, from two threads: no line may land over another.
  LogFolder folder;
  LinkLog main(kWidcommLinkLogName, LinkLog::Mode::kFresh);
  constexpr int kLines = 2000;
  std::thread other([] {
    LinkLog log(kWidcommLinkLogName, LinkLog::Mode::kAppend);
    for (int i = 0; i < kLines; ++i) log.Line("Bluetooth Disconnected\n");
  });
  for (int i = 0; i < kLines; ++i) main.Line("Releasing Kavlen Service Connection.\n");
  other.join();
  main.Close();

  std::istringstream text(folder.Read(kWidcommLinkLogName));
  std::map<std::string, int> lines;
  for (std::string line; std::getline(text, line);) ++lines[line];
  EXPECT_EQ(lines,
            (std::map<std::string, int>{{"Bluetooth Disconnected\r", kLines},
                                        {"Releasing Kavlen Service Connection.\r", kLines}}));
}

TEST(LinkLogTest, ALogThatCannotBeCreatedStaysFailedAndQuiet) {
  // Root writes anywhere: a folder that does not exist stands for a read-only one.
  SetLinkLogFolder("/nonexistent-kavlen-folder");
  LinkLog log(kSocketLinkLogName);
  EXPECT_FALSE(log.is_open());
  EXPECT_TRUE(log.failed());
  log.Text("ignored ").Signed(5).Text("\n").Flush();  // no effect, no crash
  SetLinkLogFolder({});
}

}  // namespace
}  // namespace kavlen
