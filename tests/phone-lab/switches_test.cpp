// The lab's switches for the situations a real phone shows: the relay application dropping
// its connection or quitting, and the transport being unplugged, by count, by command, by
// the control FIFO and by signal to the program.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/phone-lab/support/child_process.h"
#include "tests/phone-lab/support/lab_harness.h"

namespace phonelab {
namespace {

using testing::ChildProcess;
using testing::kLoopback;
using testing::kWaitMs;
using testing::RelayChannel;
using testing::RunningLab;
using testing::TcpServer;
using testing::TestHost;

// A folder of the test's own, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array. On
    // failure path_ stays empty, which users of the folder have to check.
    char pattern[] = "/tmp/phone-lab-test-XXXXXX";
    path_ = ::mkdtemp(pattern) ? pattern : "";
  }
  ~TempFolder() {
    if (!path_.empty()) {
      // The arguments go straight to rm without a shell, and "--" keeps the path from being read
      // as an option.
      testing::RunCommand({"rm", "-rf", "--", path_}, {}, kWaitMs);
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Opens a relay connection to `server` and waits until the phone reports it connected.
bool ConnectThroughRelay(RelayChannel& relay, const TcpServer& server, std::uint16_t local) {
  // The key identifies the connection in both directions; `local` tells apart connections to the
  // same server, so each one in a test takes its own number. The message with an empty payload
  // asks for the connection.
  const kavlen::RelayKey key = kavlen::RelayKey::FromHostOrder(kLoopback, server.port(), local);
  relay.Write(testing::ProgramMessage(key, kavlen::kRelayProtocolTcp, ""));
  return relay.WaitFor(kavlen::RelayConnected, key);
}

TEST(SwitchesTest, ClseAfterACountEndsTheRelayOnceAndTheApplicationStillListens) {
  TcpServer echo(TcpServer::Echo());
  LabOptions options;
  options.clse_after = 4;  // open, connected, data, echoed data
  RunningLab lab(options);
  TestHost host;
  ASSERT_TRUE(host.Connect(lab.port()));
  ASSERT_TRUE(host.Handshake());
  {
    RelayChannel relay(&host);
    ASSERT_TRUE(relay.ok());
    ASSERT_TRUE(ConnectThroughRelay(relay, echo, 1001));
    relay.Write(
        testing::ProgramMessage(kavlen::RelayKey::FromHostOrder(kLoopback, echo.port(), 1001),
                                kavlen::kRelayProtocolTcp, "a"));
    // Reads on until nothing more comes. A timeout would end this loop too, so the check of
    // closed_by_lab below is what proves the CLSE.
    while (relay.Next()) {
    }
    EXPECT_TRUE(relay.closed_by_lab());
    EXPECT_TRUE(lab.log().Contains("switch: CLSE after 4 relay messages"));
    // The application's sockets went with its relay connection.
    EXPECT_TRUE(echo.WaitServed(1));
  }
  // It fires once: a new relay runs past the count.
  RelayChannel again(&host);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(ConnectThroughRelay(again, echo, 1002));
  const kavlen::RelayKey key = kavlen::RelayKey::FromHostOrder(kLoopback, echo.port(), 1002);
  // The open, the connected message and these three writes already make 5 relay messages, past the
  // limit of 4, before any echo is counted.
  for (int i = 0; i < 3; ++i)
    again.Write(testing::ProgramMessage(key, kavlen::kRelayProtocolTcp, "b"));
  std::string echoed;
  // TCP keeps no message borders, so the echo may come back as "bbb" or as "b" and "bb"; the bytes
  // are added up until there are 3.
  while (echoed.size() < 3) {
    std::optional<testing::RelayMessage> m = again.Next();
    ASSERT_TRUE(m);
    echoed += m->payload;
  }
  EXPECT_EQ(echoed, "bbb");
}

TEST(SwitchesTest, AQuittingApplicationRefusesTheRelayUntilStartedAgain) {
  TcpServer echo(TcpServer::Echo());
  // The braces matter: with LabOptions() this line would declare a function instead of a lab.
  RunningLab lab(LabOptions{});
  TestHost host;
  ASSERT_TRUE(host.Connect(lab.port()));
  ASSERT_TRUE(host.Handshake());
  RelayChannel relay(&host);
  ASSERT_TRUE(relay.ok());
  ASSERT_TRUE(ConnectThroughRelay(relay, echo, 2001));
  // The lab is running on its own thread, so the effect is awaited through the stream: Next
  // returns none, and closed_by_lab shows it was a CLSE and not a timeout.
  lab.lab().Command(LabCommand::kQuit);
  EXPECT_FALSE(relay.Next());
  EXPECT_TRUE(relay.closed_by_lab());
  EXPECT_TRUE(echo.WaitServed(1));
  EXPECT_FALSE(RelayChannel(&host).ok());
  // This checks only that the shell stream ended within the wait; an empty output passes as well.
  ASSERT_TRUE(host.Shell("am start -n kavlen.android/kavlen.android.Kavlen"));
  EXPECT_TRUE(RelayChannel(&host).ok());
}

TEST(SwitchesTest, UnpluggingDropsTheTransportAndTheHostCanComeBack) {
  enum class Trigger { kCount, kCommand, kFifo };
  struct Case {
    const char* name;
    Trigger trigger;
    const char* line;    // the control line, for kFifo
    const char* reason;  // the lab's log of the drop
    bool reset;          // the host sees a TCP reset, not an orderly end
  };
  // Each case gets its own folder, server and lab, so neither a count nor a log line can carry
  // over from the case before.
  for (const Case& c : std::vector<Case>{
           {"after a count of relay messages", Trigger::kCount, "", "unplugged", false},
           {"by command", Trigger::kCommand, "", "unplugged", false},
           {"through the control FIFO", Trigger::kFifo, "unplug\n", "unplugged", false},
           {"reset through the control FIFO", Trigger::kFifo, "reset\n", "reset", true}}) {
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    TcpServer echo(TcpServer::Echo());
    LabOptions options;
    options.app_running = false;  // started below, and still running after the unplug
    // The connected message is the second one, so the transport drops as soon as the connection is
    // made.
    if (c.trigger == Trigger::kCount) options.unplug_after = 2;  // open, connected
    options.control_fifo = folder.path() + "/control";
    RunningLab lab(options);
    {
      TestHost host;
      ASSERT_TRUE(host.Connect(lab.port())) << c.name;
      ASSERT_TRUE(host.Handshake()) << c.name;
      ASSERT_TRUE(host.Shell("am start -n kavlen.android/kavlen.android.Kavlen")) << c.name;
      RelayChannel relay(&host);
      ASSERT_TRUE(relay.ok()) << c.name;
      const kavlen::RelayKey key = kavlen::RelayKey::FromHostOrder(kLoopback, echo.port(), 3001);
      relay.Write(testing::ProgramMessage(key, kavlen::kRelayProtocolTcp, ""));
      // The count case does not wait for the connected message, since that message sets off the
      // unplug and may never reach the host.
      if (c.trigger == Trigger::kCommand) {
        ASSERT_TRUE(relay.WaitFor(kavlen::RelayConnected, key)) << c.name;
        lab.lab().Command(LabCommand::kUnplug);
      } else if (c.trigger == Trigger::kFifo) {
        ASSERT_TRUE(relay.WaitFor(kavlen::RelayConnected, key)) << c.name;
        // Without O_CREAT the open fails if nothing is at the path, so the FIFO has to exist once
        // the lab has started. Opening a FIFO for writing blocks until a reader has it open. The
        // lab took a copy of the options, so the path here is still valid.
        const int fd = ::open(options.control_fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.name;
        const std::string line = c.line;
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()))
            << c.name;
        ::close(fd);
      }
      EXPECT_TRUE(host.WaitClosed()) << c.name;
      if (c.reset) {
        EXPECT_EQ(host.end_error(), ECONNRESET) << c.name;
      }
      // The line is written on the lab's thread and may come after the host has seen the end,
      // hence a wait and not a plain look.
      EXPECT_TRUE(lab.log().WaitFor(std::string("transport dropped: ") + c.reason)) << c.name;
      EXPECT_TRUE(echo.WaitServed(1)) << c.name;
    }
    // The same lab takes a new host. No `am start` is sent this time, so an accepted relay shows
    // that the application outlived the unplug.
    TestHost again;
    ASSERT_TRUE(again.Connect(lab.port())) << c.name;
    ASSERT_TRUE(again.Handshake()) << c.name;
    EXPECT_TRUE(RelayChannel(&again).ok()) << c.name;
  }
}

// Two loopback ports on which nothing listens yet.
std::pair<std::uint16_t, std::uint16_t> TwoFreePorts() {
  // The two picks are independent and may return the same number; the relay and the flow port must
  // differ, so the second is drawn again until they do.
  std::uint16_t a = testing::UnusedTcpPort(), b = testing::UnusedTcpPort();
  while (b == a) b = testing::UnusedTcpPort();
  return {a, b};
}

// The program itself: its port on the log, the phone program it runs, signals as the usage
// says, a clean exit that ends the phone program too.
TEST(SwitchesTest, TheProgramAnswersItsSignals) {
  const auto [relay_port, flow_port] = TwoFreePorts();
  // The arguments after "--" are the command of the relay program. Both programs are given the
  // same two ports, one to listen on them and the other to connect to them.
  std::unique_ptr<ChildProcess> lab = ChildProcess::Spawn(
      {PHONE_LAB_BIN, "--port", "0", "--relay-port", std::to_string(relay_port), "--flow-port",
       std::to_string(flow_port), "--", KAVLEN_RELAY_BIN, "--port", std::to_string(relay_port),
       "--flow-port", std::to_string(flow_port)});
  ASSERT_TRUE(lab);
  ASSERT_TRUE(lab->WaitForOutput("phone-lab: listening on 127.0.0.1:", kWaitMs)) << lab->output();
  ASSERT_TRUE(lab->WaitForOutput("\n", kWaitMs));
  // A reference, not a copy: it also shows what later waits add to the output.
  const std::string& out = lab->output();
  // The phone program listened before the device did.
  EXPECT_LT(out.find("phone-lab: relay program listening"), out.find("phone-lab: listening on"));
  // The text searched for is 34 characters long, so `at` lands on the first digit of the port.
  // atoi stops at the first character that is no digit, so the rest of the output does no harm.
  const std::size_t at = out.find("phone-lab: listening on 127.0.0.1:") + 34;
  const int port = std::atoi(out.c_str() + at);
  ASSERT_GT(port, 0);

  TestHost host;
  ASSERT_TRUE(host.Connect(static_cast<std::uint16_t>(port)));
  ASSERT_TRUE(host.Handshake());
  // SIGUSR1 ends only the relay stream: the second service is opened on the same host without a
  // new handshake.
  for (const char* service : {"tcp:4779", "tcp:4780"}) {
    RelayChannel relay(&host, service);
    ASSERT_TRUE(relay.ok()) << service;
    lab->Signal(SIGUSR1);
    EXPECT_FALSE(relay.Next()) << service;
    EXPECT_TRUE(relay.closed_by_lab()) << service;
  }
  lab->Signal(SIGUSR2);
  EXPECT_TRUE(host.WaitClosed());
  lab->Signal(SIGTERM);
  // An exit code of none, from a timeout or a death by signal, does not equal 0 and fails here.
  // WaitExit also collects the last output, so the searches below have to follow it.
  EXPECT_EQ(lab->WaitExit(kWaitMs), 0) << lab->output();
  EXPECT_NE(lab->output().find("kavlen-relay: stream from 127.0.0.1:"), std::string::npos);
  EXPECT_NE(lab->output().find("phone-lab: relay program ended: exit code 0"), std::string::npos);
  EXPECT_NE(lab->output().find("phone-lab: stopped"), std::string::npos);
}

// With a relay program, the application's life is the program's: `am start` runs it, `quit`
// ends it, and a program that dies is an application that no longer runs.
TEST(SwitchesTest, TheRelayProgramRunsWhileTheApplicationRuns) {
  const auto [relay_port, flow_port] = TwoFreePorts();
  LabOptions options;
  options.app_running = false;
  options.relay_port = relay_port;
  options.flow_port = flow_port;
  options.relay_command = {KAVLEN_RELAY_BIN, "--port", std::to_string(relay_port), "--flow-port",
                           std::to_string(flow_port)};
  RunningLab lab(options);
  TestHost host;
  ASSERT_TRUE(host.Connect(lab.port()));
  ASSERT_TRUE(host.Handshake());
  EXPECT_FALSE(RelayChannel(&host).ok()) << "not started";
  EXPECT_FALSE(lab.log().Contains("relay program started"));

  TcpServer echo(TcpServer::Echo());
  // The log is never cleared, so round 2 waits for 2 matching lines; waiting for just one would be
  // met at once by the line from round 1. The local ports are 1001 and 1002, which keeps the keys
  // apart.
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(host.Shell("am start -n kavlen.android/kavlen.android.Kavlen"));
    ASSERT_TRUE(lab.log().WaitForCount("relay program listening", round)) << lab.log().All();
    RelayChannel relay(&host);
    ASSERT_TRUE(relay.ok()) << round;
    ASSERT_TRUE(ConnectThroughRelay(relay, echo, static_cast<std::uint16_t>(1000 + round)));
    lab.lab().Command(LabCommand::kQuit);
    EXPECT_FALSE(relay.Next());
    EXPECT_TRUE(echo.WaitServed(round));
    // The end of the program is awaited before the next open, so that the refusal is tested with
    // the program gone.
    ASSERT_TRUE(lab.log().WaitForCount("relay program ended: exit code 0", round));
    EXPECT_FALSE(RelayChannel(&host).ok()) << round;
  }

  // A program that dies is seen to end, and the application no longer runs until started.
  ASSERT_TRUE(host.Shell("am start -n kavlen.android/kavlen.android.Kavlen"));
  ASSERT_TRUE(lab.log().WaitForCount("relay program listening", 3));
  pid_t pid = 0;
  for (const std::string& line : lab.log().Lines()) {
    // Two rounds and this start have left three such lines, and the last match wins, which is the
    // program running now. The text is 27 characters long, so the number begins at `at` + 27.
    const std::size_t at = line.find("relay program started (pid ");
    if (at != std::string::npos) pid = std::atoi(line.c_str() + at + 27);
  }
  // Needed before the kill: a pid of 0 would send SIGKILL to the test's own process group.
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  // Both earlier programs ended with exit code 0, so this text can only come from the kill; 9 is
  // SIGKILL.
  ASSERT_TRUE(lab.log().WaitFor("relay program ended: signal 9"));
  EXPECT_FALSE(RelayChannel(&host).ok()) << "a program that died is no running application";
  ASSERT_TRUE(host.Shell("am start -n kavlen.android/kavlen.android.Kavlen"));
  // The fourth start: two rounds, the killed program and this one.
  ASSERT_TRUE(lab.log().WaitForCount("relay program listening", 4));
  EXPECT_TRUE(RelayChannel(&host).ok());
}

TEST(SwitchesTest, TheProgramRejectsBadOptions) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--port", "70000"},
                                             {"--relay-port", "0"},
                                             {"--relay-program", ""},
                                             {"--clse-after", "0"},
                                             {"--open-arg1", "sometimes"},
                                             {"--address", "not-an-address", "--port", "0"},
                                             {"stray"}}) {
    std::vector<std::string> argv = {PHONE_LAB_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const testing::CommandResult result = testing::RunCommand(argv, {}, kWaitMs);
    // A program that accepted the arguments and kept running would be killed at the timeout and
    // leave no exit code, so it fails here. This also guards the dereference below.
    ASSERT_TRUE(result.exit_code) << args[0];
    EXPECT_NE(*result.exit_code, 0) << args[0];
    EXPECT_NE(result.output.find("phone-lab: "), std::string::npos) << result.output;
  }
}

}  // namespace
}  // namespace phonelab
