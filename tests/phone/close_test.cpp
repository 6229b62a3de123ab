// Closing, as the PC's program closes: a first RelayClose half-closes (the host sent FIN), a
// second one aborts (the host reset), a close the phone cannot place is ignored, and data that
// crossed the phone's own close is dropped rather than opening a new connection.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "phone/relay.h"
#include "tests/phone/support/relay_harness.h"

namespace kavlen::phone {
namespace {

using testing::Gate;
using testing::kLoopback;
using testing::Message;
using testing::ProgramSide;
using testing::RunningRelay;
using testing::Server;

RelayKey Key(std::uint16_t remote_port, std::uint16_t local_port) {
  return RelayKey::FromHostOrder(kLoopback, remote_port, local_port);
}

class CloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.ok());
    ASSERT_TRUE(pc_.Connect(relay_.port()));
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "relay log:\n" << relay_.log().All();
  }
  RunningRelay relay_;
  ProgramSide pc_;
};

// The server answers only once it has read to the end: the answer reaches the PC only if the
// phone shut down its write side and kept relaying after the program's close.
TEST_F(CloseTest, AFirstCloseHalfClosesAndTheServersAnswerStillArrives) {
  Server server(Server::AnswerAfterEnd());
  const RelayKey key = Key(server.port(), 1000);
  ASSERT_TRUE(pc_.Open(key));
  ASSERT_TRUE(pc_.WaitFor(RelayConnected, key));
  const std::string request = testing::Pattern(200 * 1000, 3);
  for (std::size_t at = 0; at < request.size(); at += 4052) {
    ASSERT_TRUE(pc_.Data(key, request.substr(at, 4052)));
  }
  ASSERT_TRUE(pc_.CloseKey(key));
  std::string answer;
  ASSERT_TRUE(pc_.WaitFor(RelayClosed, key, &answer));
  EXPECT_EQ(answer, "read 200000") << "every byte before the close, then the server's answer";
  EXPECT_TRUE(pc_.unexpected().empty());
  EXPECT_TRUE(relay_.log().Contains(key.Describe() + ": half-closed by the program"));
  EXPECT_TRUE(relay_.log().WaitFor(key.Describe() +
                                   ": closed by the remote end (200000 bytes out, 11 in)"));
}

// What the phone still holds for a server that reads late goes out before the write side shuts.
TEST_F(CloseTest, AHalfCloseWaitsForWhatIsHeldForTheServer) {
  Gate gate;
  Server server(
      [&gate](int fd) {
        if (!gate.Wait()) return;
        std::string got;
        if (testing::ReadToEnd(fd, &got) != 0) return;
        testing::SendAll(fd, "read " + std::to_string(got.size()));
      },
      4096);
  const RelayKey key = Key(server.port(), 1100);
  ASSERT_TRUE(pc_.Open(key));
  ASSERT_TRUE(pc_.WaitFor(RelayConnected, key));
  // More than the sockets' buffers take: the PC's writes may block until the server reads.
  const std::string body = testing::Pattern(8 * 1000 * 1000, 4);
  std::thread writer([&] {
    for (std::size_t at = 0; at < body.size(); at += 65535) pc_.Data(key, body.substr(at, 65535));
    pc_.CloseKey(key);
  });
  // The server has not read: the phone holds bytes for it.
  const bool held = relay_.WaitFigures([](const RelayFigures& f) { return f.held > 0; });
  gate.Open();
  writer.join();
  ASSERT_TRUE(held);
  std::string answer;
  ASSERT_TRUE(pc_.WaitFor(RelayClosed, key, &answer));
  EXPECT_EQ(answer, "read 8000000");
  EXPECT_EQ(relay_.figures().held, 0u);
}

// A second close aborts: the server's connection is reset at once, and the PC hears RelayClosed
// at once, though the server still sends.
TEST_F(CloseTest, ASecondCloseResetsTheServersConnection) {
  std::atomic<int> server_error{-1};
  Gate sent_after_end;
  Server server([&](int fd) {
    std::string got;
    if (testing::ReadToEnd(fd, &got) != 0) return;
    // The phone's write side is shut; it still relays what the server sends.
    testing::SendAll(fd, "after the end");
    sent_after_end.Open();
    // Until the reset arrives, sends go through; bounded by the number of tries.
    for (int i = 0; i < 100000; ++i) {
      if (::send(fd, "x", 1, MSG_NOSIGNAL) < 0) {
        server_error = errno;
        return;
      }
      char byte;
      if (::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET) {
        server_error = ECONNRESET;
        return;
      }
    }
  });
  const RelayKey key = Key(server.port(), 1200);
  ASSERT_TRUE(pc_.Open(key));
  ASSERT_TRUE(pc_.WaitFor(RelayConnected, key));
  ASSERT_TRUE(pc_.CloseKey(key));
  ASSERT_TRUE(sent_after_end.Wait());
  std::string data;
  while (data.find("after the end") == std::string::npos) {
    std::optional<Message> m = pc_.Next();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->kind, RelayTcpData);
    data += m->payload;
  }
  ASSERT_TRUE(pc_.CloseKey(key));
  ASSERT_TRUE(pc_.WaitFor(RelayClosed, key, &data));
  ASSERT_TRUE(server.WaitServed(1));
  EXPECT_TRUE(server_error == ECONNRESET || server_error == EPIPE) << server_error;
  EXPECT_TRUE(relay_.log().Contains(key.Describe() + ": reset by the program"));
}

TEST_F(CloseTest, ACloseForAKeyThePhoneDoesNotHaveIsIgnored) {
  Server echo(Server::Echo());
  const RelayKey unknown = Key(echo.port(), 1300);
  ASSERT_TRUE(pc_.CloseKey(unknown));
  // Nothing is answered: the next message is the answer to the next open.
  const RelayKey key = Key(echo.port(), 1301);
  ASSERT_TRUE(pc_.Open(key));
  std::optional<Message> m = pc_.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->key, key);
  EXPECT_EQ(m->kind, RelayConnected);
  EXPECT_TRUE(relay_.log().Contains(unknown.Describe() + ": close for no open connection ignored"));
}

TEST_F(CloseTest, DataAfterTheProgramsCloseIsDroppedAndSaidSo) {
  Server server(Server::AnswerAfterEnd());
  const RelayKey key = Key(server.port(), 1400);
  ASSERT_TRUE(pc_.Open(key));
  ASSERT_TRUE(pc_.WaitFor(RelayConnected, key));
  ASSERT_TRUE(pc_.Data(key, "abc"));
  ASSERT_TRUE(pc_.CloseKey(key));
  ASSERT_TRUE(pc_.Data(key, "late"));
  std::string answer;
  ASSERT_TRUE(pc_.WaitFor(RelayClosed, key, &answer));
  EXPECT_EQ(answer, "read 3");
  EXPECT_TRUE(
      relay_.log().Contains(key.Describe() + ": 4 bytes after the program's close dropped"));
}

// Data the program sent before the phone's close reached it is late, not a new connection: only
// an empty message (the host's SYN) opens the key again.
TEST_F(CloseTest, DataForAKeyThePhoneClosedIsDroppedUntilTheKeyIsOpenedAgain) {
  Server server(Server::SendThenClose(""));
  const RelayKey key = Key(server.port(), 1500);
  ASSERT_TRUE(pc_.Open(key));
  ASSERT_TRUE(pc_.WaitFor(RelayConnected, key));
  ASSERT_TRUE(pc_.WaitFor(RelayClosed, key));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pc_.Data(key, "late bytes"));
  ASSERT_TRUE(pc_.Open(key));
  EXPECT_TRUE(pc_.WaitFor(RelayConnected, key));
  // One line when the first arrives, one with the sum when the key opens again: a PC with much
  // in flight does not fill the log.
  std::size_t first = 0, sum = 0;
  for (const std::string& line : relay_.log().Lines()) {
    first += line == key.Describe() + ": 10 bytes for a connection already closed dropped";
    sum += line == key.Describe() +
                       ": 30 bytes in 3 messages for the connection already closed dropped in all";
  }
  EXPECT_EQ(first, 1u) << relay_.log().All();
  EXPECT_EQ(sum, 1u) << relay_.log().All();
}

}  // namespace
}  // namespace kavlen::phone
