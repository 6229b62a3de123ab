// The flow-controlled port (4780): each connection's window in both directions, so that a PC
// that stops reading one connection stalls that connection only.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "phone/relay.h"
#include "tests/phone/support/relay_harness.h"

namespace kavlen::phone {
namespace {

using testing::kLoopback;
using testing::Message;
using testing::Pattern;
using testing::ProgramSide;
using testing::RunningRelay;
using testing::Server;

// The data each connection brought, by key.
using Received = std::unordered_map<RelayKey, std::string, RelayKeyHash>;

RelayKey Key(std::uint16_t remote_port, std::uint16_t local_port) {
  return RelayKey::FromHostOrder(kLoopback, remote_port, local_port);
}

class FlowControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.ok());
    ASSERT_TRUE(pc_.Connect(relay_.flow_port()));
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "relay log:\n" << relay_.log().All();
  }
  // A marker: an echo through another connection. Once it is back, the phone has gone round
  // its loop with everything that was ready before it.
  void RoundTrip(const RelayKey& echo_key, Received* data) {
    ASSERT_TRUE(pc_.Data(echo_key, "mark"));
    for (;;) {
      std::optional<Message> m = pc_.Next();
      ASSERT_TRUE(m);
      if (m->key == echo_key && m->payload == "mark") return;
      if (m->kind == RelayTcpData) (*data)[m->key] += m->payload;
    }
  }

  RunningRelay relay_;
  ProgramSide pc_;
};

TEST_F(FlowControlTest, ThePhoneSendsNoMoreThanTheWindowAndWhatIsGranted) {
  const std::string body = Pattern(1000 * 1000, 5);
  Server server(Server::SendThenClose(body));
  Server echo(Server::Echo());
  const RelayKey key = Key(server.port(), 2000), marker = Key(echo.port(), 2001);
  ASSERT_TRUE(pc_.Open(marker));
  ASSERT_TRUE(pc_.WaitFor(RelayConnected, marker));
  ASSERT_TRUE(pc_.Open(key));
  Received data;
  // Everything the window allows arrives, and then nothing: the server has more.
  while (data[key].size() < kRelayInitialWindow) {
    std::optional<Message> m = pc_.Next();
    ASSERT_TRUE(m) << data[key].size();
    ASSERT_EQ(m->key, key);
    if (m->kind == RelayTcpData) data[key] += m->payload;
  }
  RoundTrip(marker, &data);
  RoundTrip(marker, &data);
  EXPECT_EQ(data[key].size(), kRelayInitialWindow);
  // A grant lets exactly that much more through.
  ASSERT_TRUE(pc_.Grant(key, 100000));
  while (data[key].size() < kRelayInitialWindow + 100000) {
    std::optional<Message> m = pc_.Next();
    ASSERT_TRUE(m);
    if (m->kind == RelayTcpData) data[m->key] += m->payload;
  }
  RoundTrip(marker, &data);
  EXPECT_EQ(data[key].size(), kRelayInitialWindow + 100000);
  // The rest, and the close behind it.
  ASSERT_TRUE(pc_.Grant(key, 1000 * 1000));
  std::string rest;
  ASSERT_TRUE(pc_.WaitFor(RelayClosed, key, &rest));
  EXPECT_TRUE(data[key] + rest == body);
}

// A PC that stops reading one connection (grants nothing for it) does not hold back another.
TEST_F(FlowControlTest, AStalledConnectionStallsNoOther) {
  const std::string stalled_body = Pattern(4 * 1000 * 1000, 6);
  const std::string moving_body = Pattern(3 * 1000 * 1000, 7);
  Server stalled_server(Server::SendThenClose(stalled_body));
  Server moving_server(Server::SendThenClose(moving_body));
  const RelayKey stalled = Key(stalled_server.port(), 3000);
  const RelayKey moving = Key(moving_server.port(), 3001);
  ASSERT_TRUE(pc_.Open(stalled));
  ASSERT_TRUE(pc_.Open(moving));
  Received data;
  bool moving_closed = false;
  while (!moving_closed) {
    std::optional<Message> m = pc_.Next();
    ASSERT_TRUE(m) << "moving: " << data[moving].size() << ", stalled: " << data[stalled].size();
    if (m->kind == RelayTcpData) {
      data[m->key] += m->payload;
      // The PC takes the moving connection's data at once, and grants it back.
      if (m->key == moving) {
        ASSERT_TRUE(pc_.Grant(moving, static_cast<std::uint32_t>(m->payload.size())));
      }
    }
    moving_closed = m->key == moving && m->kind == RelayClosed;
  }
  EXPECT_TRUE(data[moving] == moving_body) << data[moving].size() << " of " << moving_body.size();
  EXPECT_EQ(data[stalled].size(), kRelayInitialWindow);
  // The stalled one goes on where it stopped once the PC reads it again.
  ASSERT_TRUE(pc_.Grant(stalled, 4 * 1000 * 1000));
  std::string rest;
  ASSERT_TRUE(pc_.WaitFor(RelayClosed, stalled, &rest));
  EXPECT_TRUE(data[stalled] + rest == stalled_body);
}

// The phone grants as the server takes the bytes: a PC that keeps to its window gets a whole
// upload through, however large.
TEST_F(FlowControlTest, GrantsFollowWhatTheServerTakes) {
  auto received = std::make_shared<std::string>();
  Server server([received](int fd) {
    if (testing::ReadToEnd(fd, received.get()) == 0) testing::SendAll(fd, "done");
  });
  const RelayKey key = Key(server.port(), 4000);
  ASSERT_TRUE(pc_.Open(key));
  ASSERT_TRUE(pc_.WaitFor(RelayConnected, key));
  const std::string body = Pattern(3 * 1000 * 1000, 8);
  std::uint64_t window = kRelayInitialWindow;
  std::uint64_t granted = 0;
  int grants = 0;
  std::size_t at = 0;
  while (at < body.size()) {
    if (window == 0) {
      std::optional<Message> m = pc_.Next();
      ASSERT_TRUE(m) << "no grant with " << at << " bytes sent";
      ASSERT_EQ(m->kind, RelayGrant);
      EXPECT_GE(m->grant, kRelayInitialWindow / 2) << "grants come in halves of the window";
      window += m->grant;
      granted += m->grant;
      ++grants;
      continue;
    }
    const std::size_t n = std::min<std::size_t>({4052, window, body.size() - at});
    ASSERT_TRUE(pc_.Data(key, body.substr(at, n)));
    at += n;
    window -= n;
  }
  ASSERT_TRUE(pc_.CloseKey(key));
  std::string answer;
  ASSERT_TRUE(pc_.WaitFor(RelayClosed, key, &answer));
  EXPECT_EQ(answer, "done");
  EXPECT_TRUE(*received == body) << received->size() << " of " << body.size();
  EXPECT_GE(granted + kRelayInitialWindow, body.size());
  EXPECT_GE(grants, 10);
}

TEST_F(FlowControlTest, APCThatSendsPastItsWindowLosesTheStream) {
  // The server never reads and holds little: past the window and what its buffers took, the
  // phone grants nothing more.
  testing::Gate never;
  Server server([&never](int) { never.Wait(); }, 4096);
  const RelayKey key = Key(server.port(), 5000);
  ASSERT_TRUE(pc_.Open(key));
  ASSERT_TRUE(pc_.WaitFor(RelayConnected, key));
  std::atomic<bool> stopped{false};
  std::thread writer([&] {
    const std::string piece(65535, 'w');
    for (int i = 0; i < 1000 && pc_.Data(key, piece); ++i) {
    }
    stopped = true;
  });
  EXPECT_TRUE(relay_.log().WaitFor("bytes beyond its window of"));
  EXPECT_TRUE(pc_.WaitClosedByPhone());
  never.Open();
  writer.join();
  EXPECT_TRUE(stopped);
}

TEST_F(FlowControlTest, AGrantForAKeyWithNoConnectionIsIgnored) {
  Server echo(Server::Echo());
  ASSERT_TRUE(pc_.Grant(Key(echo.port(), 6000), 12345));
  const RelayKey key = Key(echo.port(), 6001);
  ASSERT_TRUE(pc_.Open(key));
  ASSERT_TRUE(pc_.WaitFor(RelayConnected, key));
  ASSERT_TRUE(pc_.Data(key, "still here"));
  std::string echoed;
  while (echoed.size() < 10) {
    std::optional<Message> m = pc_.Next();
    ASSERT_TRUE(m);
    echoed += m->payload;
  }
  EXPECT_EQ(echoed, "still here");
}

TEST_F(FlowControlTest, DatagramsAreNotCounted) {
  testing::UdpEcho echo;
  const RelayKey key = Key(echo.port(), 7000);
  // More than a window's worth, with no grant at all.
  const std::string datagram(60000, 'd');
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pc_.Datagram(key, datagram));
    std::optional<Message> m = pc_.Next();
    ASSERT_TRUE(m) << "datagram " << i;
    EXPECT_EQ(m->kind, RelayUdpDatagram);
    EXPECT_EQ(m->payload.size(), datagram.size() + 3);
  }
}

}  // namespace
}  // namespace kavlen::phone
