// The relay's bounds on the relay port (4779): what it holds for servers that do not read, and
// what waits to go to a PC that does not read. Past a bound the relay waits; it never drops a
// byte and never resets a connection that is alive.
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
using testing::Pattern;
using testing::ProgramSide;
using testing::RunningRelay;
using testing::Server;

RelayKey Key(std::uint16_t remote_port, std::uint16_t local_port) {
  return RelayKey::FromHostOrder(kLoopback, remote_port, local_port);
}

// A server that reads nothing until its gate opens, then records everything to the end.
Server::Serve LateReader(Gate* gate, std::shared_ptr<std::string> into) {
  return [gate, into](int fd) {
    if (gate->Wait()) testing::ReadToEnd(fd, into.get());
  };
}

TEST(BoundsTest, WhatIsHeldForServersThatDoNotReadStaysWithinTheBounds) {
  struct Case {
    const char* name;
    int connections;
  };
  // One connection meets its own bound; four together meet the bound for all.
  for (const Case& c : {Case{"one connection", 1}, Case{"four connections", 4}}) {
    SCOPED_TRACE(c.name);
    RelayOptions options;
    options.limits.held_per_connection = 128 * 1024;
    options.limits.held_in_all = 256 * 1024;
    RunningRelay relay(options);
    ASSERT_TRUE(relay.ok());
    Gate gate;
    std::vector<std::unique_ptr<Server>> servers;
    std::vector<std::shared_ptr<std::string>> records;
    ProgramSide pc;
    ASSERT_TRUE(pc.Connect(relay.port()));
    std::vector<RelayKey> keys;
    for (int i = 0; i < c.connections; ++i) {
      records.push_back(std::make_shared<std::string>());
      servers.push_back(std::make_unique<Server>(LateReader(&gate, records.back()), 4096));
      keys.push_back(Key(servers.back()->port(), static_cast<std::uint16_t>(1000 + i)));
      ASSERT_TRUE(pc.Open(keys.back()));
      ASSERT_TRUE(pc.WaitFor(RelayConnected, keys.back()));
    }
    // More than every socket buffer on the way takes, so that the relay must hold and wait.
    const std::string body = Pattern(24 * 1000 * 1000 / c.connections, 9);
    std::thread writer([&] {
      for (std::size_t at = 0; at < body.size(); at += 65535) {
        for (const RelayKey& key : keys) pc.Data(key, body.substr(at, 65535));
      }
      for (const RelayKey& key : keys) pc.CloseKey(key);
    });
    const bool waited = relay.WaitFigures([](const RelayFigures& f) { return f.input_waits; });
    const RelayFigures held = relay.figures();
    gate.Open();
    writer.join();
    ASSERT_TRUE(waited) << "the relay never had to wait";
    // A message that waits is not taken: the bound holds, with at most one message past the
    // bound of a connection (a queue that is empty always takes one).
    const std::size_t bound =
        c.connections == 1 ? options.limits.held_per_connection : options.limits.held_in_all;
    EXPECT_LE(held.held, bound + 65535);
    std::size_t closed = 0;
    while (closed < keys.size()) {
      std::optional<Message> m = pc.Next();
      ASSERT_TRUE(m) << closed << " of " << keys.size() << " closed";
      EXPECT_EQ(m->kind, RelayClosed);
      ++closed;
    }
    for (auto& server : servers) EXPECT_TRUE(server->WaitServed(1));
    for (const auto& record : records) {
      EXPECT_TRUE(*record == body) << record->size() << " of " << body.size();
    }
    EXPECT_FALSE(relay.log().Contains("reset"));
  }
}

TEST(BoundsTest, WhatWaitsForAPCThatDoesNotReadStaysWithinTheMark) {
  RelayOptions options;
  options.limits.output_mark = 32 * 1024;
  RunningRelay relay(options);
  ASSERT_TRUE(relay.ok());
  const std::string body = Pattern(32 * 1000 * 1000, 10);
  std::atomic<bool> all_sent{false};
  Server server([&](int fd) { all_sent = testing::SendAll(fd, body); });
  ProgramSide pc;
  ASSERT_TRUE(pc.Connect(relay.port()));
  const RelayKey key = Key(server.port(), 2000);
  ASSERT_TRUE(pc.Open(key));
  ASSERT_TRUE(pc.WaitFor(RelayConnected, key));
  // The relay fills its output up to the mark and stops reading the server there.
  ASSERT_TRUE(relay.WaitFigures(
      [&](const RelayFigures& f) { return f.output >= options.limits.output_mark; }));
  EXPECT_LE(relay.figures().output, options.limits.output_mark + kRelayHeaderSize + 1460);
  EXPECT_FALSE(all_sent) << "the server's writes should wait for the PC";
  std::string got;
  ASSERT_TRUE(pc.WaitFor(RelayClosed, key, &got, 120000));
  EXPECT_TRUE(got == body) << got.size() << " of " << body.size();
  EXPECT_TRUE(all_sent);
}

}  // namespace
}  // namespace kavlen::phone
