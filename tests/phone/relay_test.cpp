// The phone program's relay driven as the PC's program drives it, over a real loopback stream,
// against real loopback servers: connections, data both ways, datagrams, the stream's life.
#include "phone/relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/phone/support/relay_harness.h"

namespace kavlen::phone {
namespace {

using testing::kLoopback;
using testing::Message;
using testing::Pattern;
using testing::ProgramSide;
using testing::RunningRelay;
using testing::Server;
using testing::UdpEcho;

// The remote port is where a test server really listens. The local port is only part of the key:
// nothing here binds it, so a test tells its connections apart by choosing different numbers.
RelayKey Key(std::uint16_t remote_port, std::uint16_t local_port) {
  return RelayKey::FromHostOrder(kLoopback, remote_port, local_port);
}

// The relay is made by Start and not with the fixture, because its options are fixed at
// construction and some tests set their own bounds first.
class RelayTest : public ::testing::Test {
 protected:
  void Start(RelayOptions options = {}, bool flow = false) {
    relay_ = std::make_unique<RunningRelay>(std::move(options));
    ASSERT_TRUE(relay_->ok()) << relay_->log().All();
    ASSERT_TRUE(pc_.Connect(flow ? relay_->flow_port() : relay_->port()));
  }
  void TearDown() override {
    // relay_ is null in a test that never calls Start, such as the download test, which runs a
    // relay of its own for each case.
    if (HasFailure() && relay_) std::cerr << "relay log:\n" << relay_->log().All();
  }

  std::unique_ptr<RunningRelay> relay_;
  ProgramSide pc_;
};

TEST_F(RelayTest, AConnectionIsOpenedAndCarriesBytesBothWays) {
  Server echo(Server::Echo());
  Start();
  const RelayKey key = Key(echo.port(), 777);
  ASSERT_TRUE(pc_.Open(key));
  ASSERT_TRUE(pc_.WaitFor(RelayConnected, key));
  ASSERT_TRUE(pc_.Data(key, "hello"));
  ASSERT_TRUE(pc_.Data(key, ""));  // an empty message for a connection it has: nothing
  ASSERT_TRUE(pc_.Data(key, " world"));
  // The stream does not keep message borders, so the echo may come back in any split. The loop
  // counts bytes instead: 5 for "hello" and 6 for " world" make 11.
  std::string echoed;
  while (echoed.size() < 11) {
    std::optional<Message> m = pc_.Next();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->kind, RelayTcpData);
    ASSERT_EQ(m->key, key);
    echoed += m->payload;
  }
  EXPECT_EQ(echoed, "hello world");
  // Every line about the connection starts with its key.
  for (const std::string& line : relay_->log().Lines()) {
    if (line.find(" 777: ") != std::string::npos) {
      // rfind with position 0 can match only at the start of the line, so this is a test for a
      // prefix.
      EXPECT_EQ(line.rfind(key.Describe() + ": ", 0), 0u) << line;
    }
  }
  EXPECT_TRUE(relay_->log().Contains(key.Describe() + ": open"));
  EXPECT_TRUE(relay_->log().Contains(key.Describe() + ": connected"));
}

// The five bytes travel in the opening message itself, when there is no server connection to write
// them to yet. Their echo shows that the relay held them until the connect finished.
TEST_F(RelayTest, BytesThatCameWithTheOpenAreWrittenOnceConnected) {
  Server echo(Server::Echo());
  Start();
  const RelayKey key = Key(echo.port(), 1000);
  ASSERT_TRUE(pc_.Open(key, "early"));
  ASSERT_TRUE(pc_.WaitFor(RelayConnected, key));
  std::string echoed;
  while (echoed.size() < 5) {
    std::optional<Message> m = pc_.Next();
    ASSERT_TRUE(m);
    echoed += m->payload;
  }
  EXPECT_EQ(echoed, "early");
}

TEST_F(RelayTest, ARefusedConnectionIsClosedAtOnce) {
  Start();
  const RelayKey key = Key(testing::UnusedTcpPort(), 2000);
  ASSERT_TRUE(pc_.Open(key));
  // Next takes the very first message, so a RelayConnected ahead of the close would fail the test.
  std::optional<Message> m = pc_.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, RelayClosed);
  EXPECT_EQ(m->key, key);
  EXPECT_TRUE(relay_->log().WaitFor(key.Describe() + ": connect failed: Connection refused"));
}

TEST_F(RelayTest, ADownloadArrivesWholeInPiecesOfTheReadSizeThenTheClose) {
  struct Case {
    const char* name;
    bool flow;
    std::uint32_t read_size;
  };
  // At 1000 bytes a read the body needs at least 600 messages, at 9000 at least 67. Both read
  // sizes are set to the case's value, so the limit checked below holds for whichever port the
  // stream uses.
  for (const Case& c :
       {Case{"relay port", false, 1000}, Case{"flow-controlled port", true, 9000}}) {
    SCOPED_TRACE(c.name);
    const std::string body = Pattern(600 * 1000, 1);
    Server server(Server::SendThenClose(body));
    RelayOptions options;
    options.read_size = c.read_size;
    options.flow_read_size = c.read_size;
    ProgramSide pc;
    RunningRelay relay(options);
    ASSERT_TRUE(pc.Connect(c.flow ? relay.flow_port() : relay.port()));
    const RelayKey key = Key(server.port(), 3000);
    ASSERT_TRUE(pc.Open(key));
    ASSERT_TRUE(pc.WaitFor(RelayConnected, key));
    std::string got;
    std::size_t largest = 0;
    for (;;) {
      std::optional<Message> m = pc.Next();
      ASSERT_TRUE(m) << got.size() << " bytes so far";
      ASSERT_EQ(m->key, key);
      // Only the close ends the loop. Data still missing at that point makes the comparison with
      // the body fail, so this also checks that the close comes last.
      if (m->kind == RelayClosed) break;
      ASSERT_EQ(m->kind, RelayTcpData);
      largest = std::max(largest, m->payload.size());
      got += m->payload;
      // The PC takes every byte at once on the flow-controlled port.
      if (c.flow) {
        // Without these grants the download would stall: the initial window is smaller than the
        // 600000 bytes of the body.
        ASSERT_TRUE(pc.Grant(key, static_cast<std::uint32_t>(m->payload.size())));
      }
    }
    EXPECT_TRUE(got == body) << got.size() << " of " << body.size() << " bytes, or out of order";
    EXPECT_LE(largest, c.read_size);
    // "out" counts bytes towards the server, and the PC sent none; "in" counts what the server
    // sent.
    EXPECT_TRUE(relay.log().WaitFor(key.Describe() +
                                    ": closed by the remote end (0 bytes out, 600000 in)"));
  }
}

TEST_F(RelayTest, AnUploadReachesTheServerWholeAndInOrder) {
  // The server's handler holds its own reference, so the string lives as long as either side uses
  // it. The test reads it only after WaitServed, when the handler has finished writing.
  auto received = std::make_shared<std::string>();
  Server server([received](int fd) { testing::ReadToEnd(fd, received.get()); });
  Start();
  const RelayKey key = Key(server.port(), 4000);
  ASSERT_TRUE(pc_.Open(key));
  ASSERT_TRUE(pc_.WaitFor(RelayConnected, key));
  const std::string body = Pattern(3 * 1000 * 1000, 2);
  // 3000000 bytes make 741 messages: 740 full ones and a last one of 1520, which substr cuts at
  // the end of the body.
  for (std::size_t at = 0; at < body.size(); at += 4052)
    ASSERT_TRUE(pc_.Data(key, body.substr(at, 4052)));
  // The server reads to the end of its input, so without this close its handler would not return
  // and WaitServed would have nothing to report.
  ASSERT_TRUE(pc_.CloseKey(key));
  ASSERT_TRUE(server.WaitServed(1));
  EXPECT_TRUE(*received == body) << received->size() << " of " << body.size();
  // The server closed after the phone's half-close: the connection ends cleanly.
  EXPECT_TRUE(pc_.WaitFor(RelayClosed, key));
}

// All three connections go to the same server address and port, so the local port alone separates
// them.
TEST_F(RelayTest, ConnectionsAreKeptApartByTheirKeys) {
  Server echo(Server::Echo());
  Start();
  const std::vector<RelayKey> keys = {Key(echo.port(), 5001), Key(echo.port(), 5002),
                                      Key(echo.port(), 5003)};
  for (const RelayKey& key : keys) ASSERT_TRUE(pc_.Open(key));
  for (const RelayKey& key : keys) ASSERT_TRUE(pc_.WaitFor(RelayConnected, key));
  for (int round = 0; round < 3; ++round) {
    for (const RelayKey& key : keys) {
      ASSERT_TRUE(pc_.Data(key, std::to_string(key.LocalPortHostOrder()) + ";"));
    }
  }
  std::map<std::uint16_t, std::string> echoed;
  std::size_t total = 0;
  // Three keys, three rounds and five characters a piece, as in "5001;", make 45 bytes. Pieces of
  // different keys may interleave freely; within one key the order must hold.
  while (total < 3 * 3 * 5) {
    std::optional<Message> m = pc_.Next();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->kind, RelayTcpData);
    echoed[m->key.LocalPortHostOrder()] += m->payload;
    total += m->payload.size();
  }
  for (const RelayKey& key : keys) {
    const std::string part = std::to_string(key.LocalPortHostOrder()) + ";";
    EXPECT_EQ(echoed[key.LocalPortHostOrder()], part + part + part);
  }
}

TEST_F(RelayTest, DatagramsGoOutAndRepliesComeBackUnderTheirKeys) {
  UdpEcho echo;
  Start();
  const RelayKey a = Key(echo.port(), 5353);
  const RelayKey b = Key(echo.port(), 5354);
  ASSERT_TRUE(pc_.Datagram(a, "ping"));
  ASSERT_TRUE(pc_.Datagram(b, "pong"));
  ASSERT_TRUE(pc_.Datagram(a, std::string(60000, 'x')));  // a large one whole
  std::map<std::uint16_t, std::vector<std::string>> replies;
  // Datagrams keep their borders, so three messages are expected and not a number of bytes.
  // Replies are grouped by local port because those of different keys may arrive in either order.
  for (int i = 0; i < 3; ++i) {
    std::optional<Message> m = pc_.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, RelayUdpDatagram);
    EXPECT_EQ(m->key.AddressHostOrder(), kLoopback);
    EXPECT_EQ(m->key.RemotePortHostOrder(), echo.port());
    replies[m->key.LocalPortHostOrder()].push_back(m->payload);
  }
  EXPECT_EQ(replies[5353], (std::vector<std::string>{"re:ping", "re:" + std::string(60000, 'x')}));
  EXPECT_EQ(replies[5354], (std::vector<std::string>{"re:pong"}));
}

// The order a, b, a, c tells the least recently used from the oldest. With room for two, c has to
// push one out: a was made first but used again after b, so b must go.
TEST_F(RelayTest, TheLeastRecentlyUsedDatagramSocketMakesRoom) {
  UdpEcho echo;
  RelayOptions options;
  options.limits.udp_flows = 2;
  Start(options);
  const RelayKey a = Key(echo.port(), 6001), b = Key(echo.port(), 6002), c = Key(echo.port(), 6003);
  for (const RelayKey& key : {a, b, a, c}) {
    ASSERT_TRUE(pc_.Datagram(key, "x"));
    // Waiting for each reply makes sure that one use is over before the next begins, which fixes
    // the order of use.
    ASSERT_TRUE(pc_.Next());
  }
  EXPECT_TRUE(relay_->log().WaitFor(b.Describe() + ": udp closed: the least recently used"));
  EXPECT_FALSE(relay_->log().Contains(a.Describe() + ": udp closed"));
  EXPECT_EQ(relay_->figures().udp_flows, 2u);
}

// The three opens are sent without waiting, so the first two must count towards the bound even
// while they are still connecting.
TEST_F(RelayTest, AnOpenBeyondTheConnectionBoundIsClosedAtOnce) {
  Server echo(Server::Echo());
  RelayOptions options;
  options.limits.tcp_connections = 2;
  Start(options);
  ASSERT_TRUE(pc_.Open(Key(echo.port(), 7001)));
  ASSERT_TRUE(pc_.Open(Key(echo.port(), 7002)));
  ASSERT_TRUE(pc_.Open(Key(echo.port(), 7003)));
  // The answers are stored by local port because the refusal needs no connect and may overtake the
  // other two.
  std::map<std::uint16_t, std::uint8_t> answers;
  for (int i = 0; i < 3; ++i) {
    std::optional<Message> m = pc_.Next();
    ASSERT_TRUE(m);
    answers[m->key.LocalPortHostOrder()] = m->kind;
  }
  EXPECT_EQ(answers[7001], RelayConnected);
  EXPECT_EQ(answers[7002], RelayConnected);
  EXPECT_EQ(answers[7003], RelayClosed);
  EXPECT_TRUE(relay_->log().Contains("refused: 2 connections open"));
}

TEST_F(RelayTest, ANewStreamReplacesTheOldOneAndResetsItsConnections) {
  Server echo(Server::Echo());
  Start();
  const RelayKey key = Key(echo.port(), 8000);
  ASSERT_TRUE(pc_.Open(key));
  ASSERT_TRUE(pc_.WaitFor(RelayConnected, key));
  // The new stream comes on the other port: one stream at a time over both.
  ProgramSide second;
  ASSERT_TRUE(second.Connect(relay_->flow_port()));
  EXPECT_TRUE(pc_.WaitClosedByPhone());
  EXPECT_TRUE(echo.WaitServed(1));
  EXPECT_TRUE(relay_->log().WaitFor(key.Describe() + ": reset: the stream ended"));
  // The key is new to the second stream.
  ASSERT_TRUE(second.Open(key));
  // An empty message for a connection the relay already has gets no answer, so RelayConnected here
  // shows that nothing of the old stream's connection was left under this key.
  ASSERT_TRUE(second.WaitFor(RelayConnected, key));
  EXPECT_EQ(relay_->figures().streams, 2u);
}

TEST_F(RelayTest, TheProgramClosingTheStreamResetsItsConnections) {
  Server echo(Server::Echo());
  Start();
  ASSERT_TRUE(pc_.Open(Key(echo.port(), 8100)));
  ASSERT_TRUE(pc_.Open(Key(echo.port(), 8101)));
  ASSERT_TRUE(pc_.Datagram(Key(echo.port(), 8102), "x"));
  ASSERT_TRUE(pc_.WaitFor(RelayConnected, Key(echo.port(), 8101)));
  pc_.Close();
  // Both server handlers must end, which shows that each connection was taken down. A datagram
  // socket has no far side that would notice, so its end is checked through the figures.
  EXPECT_TRUE(echo.WaitServed(2));
  EXPECT_TRUE(relay_->WaitFigures(
      [](const RelayFigures& f) { return f.tcp_connections == 0 && f.udp_flows == 0; }));
  EXPECT_TRUE(relay_->log().WaitFor("ended: closed by the program"));
}

// Each case starts with a connection that works, so the close that follows is due to the malformed
// bytes. Every case after the first also shows that the relay outlived the one before.
TEST_F(RelayTest, MalformedMessagesCloseTheStreamAndTheRelayGoesOn) {
  const RelayKey key = Key(9, 9000);
  struct Case {
    const char* name;
    bool flow;
    std::string bytes;
  };
  std::string unknown_protocol = testing::ProgramMessageBytes(key, 1, "");
  std::string udp_close = testing::RelayCloseBytes(key);
  udp_close[12] = kRelayProtocolUdp;
  // Only the header is sent, with no payload behind it, so the relay must refuse the length itself
  // and not wait for the bytes. The length has its low byte first: a 1 in byte 2 means 1 * 65536.
  std::string too_long = testing::ProgramMessageBytes(key, kRelayProtocolTcp, "");
  too_long[2] = 0x01;  // 65536 bytes: more than any packet carries
  // The length is set to 3 and one byte is taken off the end, so the two agree and the relay is
  // not left waiting for a fourth byte. It goes to the flow-controlled port, where grants are
  // allowed, so that only its size is wrong.
  std::string short_grant(kProgramGrantSize, '\0');
  BuildProgramGrant(key, 1, reinterpret_cast<std::uint8_t*>(short_grant.data()));
  short_grant[0] = 3;
  short_grant.pop_back();
  // This grant is well formed; what makes it malformed is the port it is sent to.
  std::string grant(kProgramGrantSize, '\0');
  BuildProgramGrant(key, 1000, reinterpret_cast<std::uint8_t*>(grant.data()));
  const Case cases[] = {
      {"protocol 1", false, unknown_protocol},       {"a close of UDP", false, udp_close},
      {"a payload of 65536 bytes", false, too_long}, {"a grant of 3 bytes", true, short_grant},
      {"a grant on the relay port", false, grant},
  };
  Server echo(Server::Echo());
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramSide pc;
    ASSERT_TRUE(pc.Connect(c.flow ? relay_->flow_port() : relay_->port()));
    const RelayKey open = Key(echo.port(), 9001);
    ASSERT_TRUE(pc.Open(open));
    ASSERT_TRUE(pc.WaitFor(RelayConnected, open));
    ASSERT_TRUE(pc.Send(c.bytes));
    EXPECT_TRUE(pc.WaitClosedByPhone());
  }
  // Still listening, and a well-formed stream works.
  ASSERT_TRUE(pc_.Connect(relay_->port()));
  ASSERT_TRUE(pc_.Open(Key(echo.port(), 9002)));
  EXPECT_TRUE(pc_.WaitFor(RelayConnected, Key(echo.port(), 9002)));
}

}  // namespace
}  // namespace kavlen::phone
