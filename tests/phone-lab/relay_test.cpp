// The relay application behind tcp:4779, driven as the program drives it, against real
// loopback servers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/phone-lab/support/lab_harness.h"

namespace phonelab {
namespace {

using testing::kLoopback;
using testing::RelayChannel;
using testing::RunningLab;
using testing::TcpServer;
using testing::TestHost;
using testing::UdpEcho;

// Gives bytes that are the same in every run for one size and seed. The generator is linear
// congruential on 32 bits, where overflow simply wraps, and each byte is the top one of the state:
// the lowest would repeat every 256 steps and could hide a lost or moved block of that size.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// The program's view: a lab, a handshaken host and an open relay stream.
class RelayTest : public ::testing::Test {
 protected:
  // Each step needs the one before it: the lab's port, the connection, the handshake, then the
  // relay stream. Options must be given here, because the lab is started with them.
  void Open(LabOptions options = {}) {
    lab_ = std::make_unique<RunningLab>(std::move(options));
    ASSERT_TRUE(host_.Connect(lab_->port()));
    ASSERT_TRUE(host_.Handshake(kVersionMin, 4096));
    relay_ = std::make_unique<RelayChannel>(&host_);
    ASSERT_TRUE(relay_->ok());
  }
  void TearDown() override {
    relay_.reset();
    lab_.reset();  // closes the relay's sockets before the servers go
  }
  // The remote side is a server of the test on loopback. The local port belongs to no socket of
  // the test; it is just the number that tells one connection from another.
  RelayKey Key(std::uint16_t remote_port, std::uint16_t local_port) {
    return RelayKey{kLoopback, remote_port, local_port};
  }
  // Opening has no message of its own: the first message for a new key opens it, with or without a
  // payload. That is why this encodes the same thing as TcpData, and the state of the key decides
  // what it means.
  void TcpOpen(const RelayKey& key, const std::string& payload = "") {
    relay_->Write(EncodeHostMessage(kProtocolTcp, key, payload));
  }
  void TcpData(const RelayKey& key, const std::string& payload) {
    relay_->Write(EncodeHostMessage(kProtocolTcp, key, payload));
  }
  // The last argument marks the close. Without it an empty message would open the key or have no
  // effect.
  void TcpClose(const RelayKey& key) {
    relay_->Write(EncodeHostMessage(kProtocolTcp, key, "", true));
  }

  // relay_ works through a pointer to host_, so host_ is declared first and destroyed last.
  TestHost host_;
  std::unique_ptr<RunningLab> lab_;
  std::unique_ptr<RelayChannel> relay_;
};

TEST_F(RelayTest, AConnectionIsOpenedEchoedAndClosedByTheProgram) {
  TcpServer echo(TcpServer::Echo());
  Open();
  const RelayKey key = Key(echo.port(), 777);
  TcpOpen(key);
  ASSERT_TRUE(relay_->WaitFor(kKindConnected, key));
  TcpData(key, "hello");
  TcpData(key, "");  // nothing to send: no effect
  TcpData(key, " world");
  std::string echoed;
  // TCP may join or split the echoes, so the pieces are added up to 11 bytes (5 and 6) and not
  // matched one to one with the writes.
  while (echoed.size() < 11) {
    std::optional<PhoneMessage> m = relay_->Next();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->kind, kKindTcpData);
    ASSERT_EQ(m->key, key);
    echoed += m->payload;
  }
  EXPECT_EQ(echoed, "hello world");
  TcpClose(key);
  // The program marks the connection closed only on the phone's answer.
  ASSERT_TRUE(relay_->WaitFor(kKindClosed, key));
  EXPECT_TRUE(echo.WaitServed(1));
}

TEST_F(RelayTest, BytesThatCameWithTheOpenAreSentOnceConnected) {
  TcpServer echo(TcpServer::Echo());
  Open();
  const RelayKey key = Key(echo.port(), 1000);
  TcpOpen(key, "early");
  // The order is part of the check: the program learns first that the connection stands and then
  // gets the echo of what it sent along.
  ASSERT_TRUE(relay_->WaitFor(kKindConnected, key));
  std::optional<PhoneMessage> m = relay_->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, kKindTcpData);
  EXPECT_EQ(m->payload, "early");
}

TEST_F(RelayTest, ARefusedConnectionIsClosedWithoutConnecting) {
  Open();
  const RelayKey key = Key(testing::UnusedTcpPort(), 2000);
  TcpOpen(key);
  // Reading with Next makes the very first message count: a Connected before the close would fail
  // the test.
  std::optional<PhoneMessage> m = relay_->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, kKindClosed);
  EXPECT_EQ(m->key, key);
  EXPECT_TRUE(lab_->log().WaitFor("connect failed"));
}

TEST_F(RelayTest, ADownloadArrivesWholeInBoundedPiecesThenTheClose) {
  const std::string body = Pattern(300 * 1000, 1);
  TcpServer server(TcpServer::SendThenClose(body));
  LabOptions options;
  // Bounds one read from the server, and with it one data message, to 1000 bytes, so the body
  // takes at least 300 messages.
  options.tcp_read_size = 1000;
  Open(options);
  const RelayKey key = Key(server.port(), 3000);
  TcpOpen(key);
  ASSERT_TRUE(relay_->WaitFor(kKindConnected, key));
  std::string got;
  std::size_t largest = 0;
  for (;;) {
    std::optional<PhoneMessage> m = relay_->Next();
    ASSERT_TRUE(m) << got.size() << " bytes so far";
    ASSERT_EQ(m->key, key);
    // The close ends the loop, so bytes that are missing or come after it leave the body short in
    // the comparison below.
    if (m->kind == kKindClosed) break;
    ASSERT_EQ(m->kind, kKindTcpData);
    largest = std::max(largest, m->payload.size());
    got += m->payload;
  }
  // Comparing inside EXPECT_TRUE makes a failure print the two sizes and not 300000 bytes.
  EXPECT_TRUE(got == body) << got.size() << " of " << body.size() << " bytes, or out of order";
  EXPECT_LE(largest, 1000u);
  EXPECT_LE(host_.largest_payload_seen(), 4096u);
}

TEST_F(RelayTest, AnUploadReachesTheRemoteEndWhole) {
  auto received = std::make_shared<std::string>();
  TcpServer server(TcpServer::RecordUntilEnd(received));
  Open();
  const RelayKey key = Key(server.port(), 4000);
  TcpOpen(key);
  ASSERT_TRUE(relay_->WaitFor(kKindConnected, key));
  const std::string body = Pattern(1000 * 1000, 2);
  // A million bytes in slices of 4052 make 247 messages, the last with 3208 bytes. The test reads
  // no relay messages in between.
  for (std::size_t at = 0; at < body.size(); at += 4052) TcpData(key, body.substr(at, 4052));
  // The close goes right behind the last slice, so the relay must deliver what it still holds
  // before it ends the connection, or the tail would be missing.
  TcpClose(key);
  ASSERT_TRUE(relay_->WaitFor(kKindClosed, key));
  // The relay's answer doesn't tell that the server has read to the end. Waiting for the server as
  // well lets its recording finish before the string is compared.
  ASSERT_TRUE(server.WaitServed(1));
  EXPECT_TRUE(*received == body) << received->size() << " of " << body.size();
}

TEST_F(RelayTest, ConnectionsAreKeptApartByTheirKeys) {
  TcpServer echo(TcpServer::Echo());
  Open();
  // All three lead to the same server port and differ in the local port alone, so a relay that
  // looked only at the remote end would mix them up.
  std::vector<RelayKey> keys = {Key(echo.port(), 5001), Key(echo.port(), 5002),
                                Key(echo.port(), 5003)};
  for (const RelayKey& key : keys) TcpOpen(key);
  int connected = 0;
  while (connected < 3) {
    std::optional<PhoneMessage> m = relay_->Next();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->kind, kKindConnected);
    ++connected;
  }
  for (int round = 0; round < 3; ++round) {
    for (const RelayKey& key : keys) TcpData(key, std::to_string(key.local_port) + ";");
  }
  std::map<std::uint16_t, std::string> echoed;
  std::size_t total = 0;
  // A token such as "5001;" has 5 bytes, so 3 keys in 3 rounds make 45. Pieces of different keys
  // may come in any order and are sorted by local port; within one key the order must hold.
  while (total < 3 * 3 * 5) {
    std::optional<PhoneMessage> m = relay_->Next();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->kind, kKindTcpData);
    echoed[m->key.local_port] += m->payload;
    total += m->payload.size();
  }
  for (const RelayKey& key : keys) {
    const std::string part = std::to_string(key.local_port) + ";";
    EXPECT_EQ(echoed[key.local_port], part + part + part);
  }
}

TEST_F(RelayTest, TheRemoteEndClosingIsReported) {
  // With nothing to send, the server closes at once, so Closed must directly follow Connected.
  TcpServer server(TcpServer::SendThenClose(""));
  Open();
  const RelayKey key = Key(server.port(), 6000);
  TcpOpen(key);
  ASSERT_TRUE(relay_->WaitFor(kKindConnected, key));
  std::optional<PhoneMessage> m = relay_->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, kKindClosed);
  EXPECT_EQ(m->key, key);
  // A close from the program for a key already gone is not answered again.
  TcpClose(key);
  EXPECT_TRUE(lab_->log().WaitFor("close for a connection already gone"));
}

// Data the program sent before the close reached it is late, not a new connection: only the
// host's SYN (an empty message) opens the key again.
TEST_F(RelayTest, DataForAKeyItClosedIsDroppedUntilTheKeyIsOpenedAgain) {
  TcpServer server(TcpServer::SendThenClose(""));
  Open();
  const RelayKey key = Key(server.port(), 6001);
  TcpOpen(key);
  ASSERT_TRUE(relay_->WaitFor(kKindConnected, key));
  ASSERT_TRUE(relay_->WaitFor(kKindClosed, key));
  // The text has 10 bytes, the number in the log line. Dropped data brings no message back, so the
  // log is where the drop can be seen.
  TcpData(key, "late bytes");
  EXPECT_TRUE(lab_->log().WaitFor("10 bytes for a connection already closed dropped"));
  TcpOpen(key);
  EXPECT_TRUE(relay_->WaitFor(kKindConnected, key));
}

TEST_F(RelayTest, DatagramsGoOutAndRepliesComeBackUnderTheSameKey) {
  UdpEcho echo;
  Open();
  // UDP has no open step: the first datagram of a key is enough. The two keys again differ in the
  // local port alone.
  const RelayKey a{kLoopback, echo.port(), 5353};
  const RelayKey b{kLoopback, echo.port(), 5354};
  relay_->Write(EncodeHostMessage(kProtocolUdp, a, "ping"));
  relay_->Write(EncodeHostMessage(kProtocolUdp, b, "pong"));
  std::map<std::uint16_t, std::string> replies;
  for (int i = 0; i < 2; ++i) {
    std::optional<PhoneMessage> m = relay_->Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, kKindUdp);
    EXPECT_EQ(m->key.remote_address, kLoopback);
    EXPECT_EQ(m->key.remote_port, echo.port());
    // Replies may arrive in either order, so they are filed by local port. The "re:" in front
    // shows that they came from the server and were not just handed back by the relay.
    replies[m->key.local_port] = m->payload;
  }
  EXPECT_EQ(replies[5353], "re:ping");
  EXPECT_EQ(replies[5354], "re:pong");
}

TEST_F(RelayTest, AnUnreadableStreamEndsTheRelay) {
  TcpServer echo(TcpServer::Echo());
  Open();
  const RelayKey key = Key(echo.port(), 7000);
  TcpOpen(key);
  ASSERT_TRUE(relay_->WaitFor(kKindConnected, key));
  // After a wrong length there is no telling where the next message begins, so the whole relay
  // stream has to end and not just this connection.
  std::string broken = EncodeHostMessage(kProtocolTcp, key, "");
  broken[3] = 0x7F;  // a length no message has
  relay_->Write(broken);
  EXPECT_FALSE(relay_->Next());
  EXPECT_TRUE(relay_->closed_by_lab());
  // Its sockets went with it.
  EXPECT_TRUE(echo.WaitServed(1));
}

TEST_F(RelayTest, TheHostClosingTheRelayStreamClosesItsSockets) {
  TcpServer echo(TcpServer::Echo());
  Open();
  const RelayKey key = Key(echo.port(), 8000);
  TcpOpen(key);
  ASSERT_TRUE(relay_->WaitFor(kKindConnected, key));
  // This closes the ADB stream that carries the relay. No close message is written for the key,
  // yet the server must see its connection end.
  host_.Send(kClse, relay_->host_id(), relay_->device_id(), "");
  EXPECT_TRUE(echo.WaitServed(1));
  EXPECT_TRUE(lab_->log().WaitFor("(tcp:4779) closed by the host"));
}

}  // namespace
}  // namespace phonelab
