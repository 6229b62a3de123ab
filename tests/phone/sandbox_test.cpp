// The shipped phone program (build/phone/x86_64/kavlen-relay, static) run as a phone runs it:
// under the emulated Android application filter (tools/app-sandbox), relaying through both
// ports; and the filter itself shown to trap as Android's does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "tests/phone-lab/support/child_process.h"
#include "tests/phone/support/relay_harness.h"

namespace kavlen::phone {
namespace {

using phonelab::testing::ChildProcess;
using testing::kLoopback;
using testing::kWaitMs;
using testing::ProgramSide;
using testing::Server;

// Both ports are in host order. The tests give each key its own local port (1000, 1001, 1002), so
// the keys opened on one stream stay distinct.
RelayKey Key(std::uint16_t remote_port, std::uint16_t local_port) {
  return RelayKey::FromHostOrder(kLoopback, remote_port, local_port);
}

#if defined(KAVLEN_RELAY_PROGRAM)

// The program under the sandbox with any free ports; the ports it reports.
struct Started {
  // Null when the spawn failed; the ports stay 0 until the program's report has been read, so 0
  // means that no usable report came.
  std::unique_ptr<ChildProcess> child;
  std::uint16_t port = 0;
  std::uint16_t flow_port = 0;
};

// The options go before "--", where the sandbox reads them, and the program with its own arguments
// comes after. A failure is not reported here: the caller gets back whatever was filled in and
// checks the child and the ports.
Started StartSandboxed(const std::vector<std::string>& sandbox_options = {}) {
  std::vector<std::string> argv = {KAVLEN_APP_SANDBOX};
  argv.insert(argv.end(), sandbox_options.begin(), sandbox_options.end());
  argv.insert(argv.end(), {"--", KAVLEN_RELAY_PROGRAM, "--port", "0", "--flow-port", "0"});
  Started started;
  started.child = ChildProcess::Spawn(argv);
  if (!started.child || !started.child->WaitForOutput("with flow control, :", kWaitMs)) {
    return started;
  }
  // The text waited for above ends just before the second port's digits. Without waiting for the
  // line's end, the output could be read with only part of that number in it.
  started.child->WaitForOutput("\n", kWaitMs);
  std::smatch match;
  const std::string output = started.child->output();
  if (std::regex_search(output, match,
                        std::regex(R"(127\.0\.0\.1:(\d+) and, with flow control, :(\d+))"))) {
    started.port = static_cast<std::uint16_t>(std::stoi(match[1]));
    started.flow_port = static_cast<std::uint16_t>(std::stoi(match[2]));
  }
  return started;
}

// One relay and one set of servers serve both rounds, while each round connects a fresh
// ProgramSide. The second round therefore uses the same local ports again on a new stream.
TEST(SandboxTest, TheShippedProgramRelaysOnBothPortsUnderTheFilter) {
  Started relay = StartSandboxed();
  ASSERT_TRUE(relay.child);
  ASSERT_NE(relay.port, 0) << relay.child->output();
  Server echo(Server::Echo());
  Server answer(Server::AnswerAfterEnd());
  testing::UdpEcho udp;
  for (const bool flow : {false, true}) {
    SCOPED_TRACE(flow ? "flow-controlled port" : "relay port");
    ProgramSide pc;
    ASSERT_TRUE(pc.Connect(flow ? relay.flow_port : relay.port));
    const RelayKey data = Key(echo.port(), 1000), half = Key(answer.port(), 1001);
    ASSERT_TRUE(pc.Open(data));
    ASSERT_TRUE(pc.WaitFor(RelayConnected, data));
    ASSERT_TRUE(pc.Data(data, "through the filter"));
    std::string echoed;
    // TCP may hand the echo back in pieces, so payloads are joined until all 18 bytes of "through
    // the filter" are there.
    while (echoed.size() < 18) {
      std::optional<testing::Message> m = pc.Next();
      ASSERT_TRUE(m);
      echoed += m->payload;
    }
    EXPECT_EQ(echoed, "through the filter");
    ASSERT_TRUE(pc.Datagram(Key(udp.port(), 1002), "datagram"));
    std::optional<testing::Message> reply = pc.Next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, "re:datagram");
    ASSERT_TRUE(pc.Open(half));
    ASSERT_TRUE(pc.WaitFor(RelayConnected, half));
    ASSERT_TRUE(pc.Data(half, "question"));
    // AnswerAfterEnd stays silent until its input ends, so an answer shows that the close was
    // passed on as a half-close and that the other direction stayed usable. "question" has 8
    // bytes, hence "read 8", collected on the way to RelayClosed.
    ASSERT_TRUE(pc.CloseKey(half));
    std::string answered;
    ASSERT_TRUE(pc.WaitFor(RelayClosed, half, &answered));
    EXPECT_EQ(answered, "read 8");
  }
  // SIGTERM has to lead to an orderly end under the filter too: exit code 0 and the closing line,
  // not death by the signal.
  relay.child->Signal(SIGTERM);
  EXPECT_EQ(relay.child->WaitExit(kWaitMs), 0) << relay.child->output();
  EXPECT_NE(relay.child->output().find("kavlen-relay: stopped"), std::string::npos);
}

TEST(SandboxTest, TheFilterTrapsAStaticProgramBeforeMainAsAndroidDoes) {
  // Without the filter the probe runs; under it, glibc's start makes calls Android refuses.
  phonelab::testing::CommandResult plain =
      phonelab::testing::RunCommand({KAVLEN_STATIC_PROBE}, {}, kWaitMs);
  // The unfiltered run is the control: it proves that the probe itself works, so its death below
  // can only come from running in the sandbox.
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_NE(plain.output.find("static probe ran"), std::string::npos);
  std::unique_ptr<ChildProcess> probe =
      ChildProcess::Spawn({KAVLEN_APP_SANDBOX, "--", KAVLEN_STATIC_PROBE});
  ASSERT_TRUE(probe);
  // A process ended by a signal has no exit code, so WaitExit yields nothing and the signal is
  // asked for separately.
  EXPECT_FALSE(probe->WaitExit(kWaitMs));
  EXPECT_EQ(probe->TermSignal(), SIGSYS);
  EXPECT_EQ(probe->output().find("static probe ran"), std::string::npos);
}

// A call the program needs and the filter refuses is not hidden: the program says which and
// ends by SIGSYS. Here the filter lacks epoll_pwait, the call the relay's loop waits in.
TEST(SandboxTest, AnotherRefusedCallEndsTheProgramAndIsNamed) {
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/kavlen-sandbox-list-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    // The inner scope closes both streams, which flushes the reduced list to disk before the
    // sandbox is started with it.
    std::ifstream full(KAVLEN_SANDBOX_LIST);
    std::ofstream reduced(path);
    std::string line;
    while (std::getline(full, line)) {
      // Whole lines are compared, so other entries that merely contain this name stay allowed.
      if (line != "epoll_pwait") reduced << line << "\n";
    }
  }
  std::unique_ptr<ChildProcess> relay =
      ChildProcess::Spawn({KAVLEN_APP_SANDBOX, "--allow", path, "--", KAVLEN_RELAY_PROGRAM,
                           "--port", "0", "--no-flow-port"});
  ASSERT_TRUE(relay);
  // The list is removed only after this wait, so that it still exists when the sandbox opens it.
  EXPECT_FALSE(relay->WaitExit(kWaitMs));
  ::unlink(path);
  EXPECT_EQ(relay->TermSignal(), SIGSYS) << relay->output();
  // The program reports a number, not a name; SYS_epoll_pwait is 281 on x86-64, so the text looked
  // for there is "system call 281 refused".
  EXPECT_NE(relay->output().find("kavlen-relay: system call " + std::to_string(SYS_epoll_pwait) +
                                 " refused by the system-call filter"),
            std::string::npos)
      << relay->output();
}

#else

// Builds without the program still report a visible skip instead of silently having no sandbox
// tests.
TEST(SandboxTest, NeedsTheShippedProgram) {
  GTEST_SKIP() << "this build makes no shipped phone program (sanitizer or fuzzing build)";
}

#endif

}  // namespace
}  // namespace kavlen::phone
