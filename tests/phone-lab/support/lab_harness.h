// Test harness for the phone lab: the lab on its own thread with the phone program's relay
// behind it (in this process, as the application listening on the phone's ports), a plain ADB
// host that speaks to it byte by byte, and small loopback servers for the relay to reach. Every
// wait is bounded; nothing here sleeps to synchronise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/phone/support/relay_harness.h"
#include "tools/phone-lab/adb_wire.h"
#include "tools/phone-lab/lab.h"
#include "wire/relay_protocol.h"

namespace phonelab::testing {

using kavlen::phone::testing::kLoopback;
using kavlen::phone::testing::kWaitMs;

// The lab's log lines, kept for the test to wait on.
class LogRecorder {
 public:
  void Add(const std::string& line);
  // Waits until a line containing `text` has been logged.
  bool WaitFor(const std::string& text, int timeout_ms = kWaitMs);
  // Waits until `count` lines contain `text`.
  bool WaitForCount(const std::string& text, int count, int timeout_ms = kWaitMs);
  bool Contains(const std::string& text) const;
  std::vector<std::string> Lines() const;
  std::string All() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A started lab running on its own thread until the object goes, its relay ports leading to a
// relay of its own (unless the options name a relay program).
class RunningLab {
 public:
  explicit RunningLab(LabOptions options);
  ~RunningLab();
  PhoneLab& lab() { return *lab_; }
  std::uint16_t port() const { return lab_->port(); }
  LogRecorder& log() { return log_; }
  kavlen::phone::testing::RunningRelay* relay() { return relay_.get(); }

 private:
  LogRecorder log_;
  std::unique_ptr<kavlen::phone::testing::RunningRelay> relay_;
  std::unique_ptr<PhoneLab> lab_;
  std::thread thread_;
};

struct Message {
  Header header;
  std::string payload;
};

// An ADB host over TCP, blocking with bounded waits.
class TestHost {
 public:
  ~TestHost();
  bool Connect(std::uint16_t port);
  void SendRaw(const std::string& bytes);
  // Sends a message with the checksum of the protocol version in force.
  void Send(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
            const std::string& payload);
  // The next message; none at end of stream or after the wait.
  std::optional<Message> Read(int timeout_ms = kWaitMs);
  // True when the lab closed the transport (no message arrives, the stream ends).
  bool WaitClosed(int timeout_ms = kWaitMs);

  // CNXN with "host::\0"; returns the device's CNXN. Sets the version used for checksums.
  std::optional<Message> Handshake(std::uint32_t version = kVersionMin,
                                   std::uint32_t max_payload = 4096);
  // OPEN with a fresh host id and arg1 0 (or `arg1`); returns the reply.
  std::optional<Message> Open(const std::string& service, std::uint32_t* host_id,
                              std::uint32_t arg1 = 0);
  // Drains a stream to its CLSE, acknowledging every WRTE. None when the stream did not end.
  std::optional<std::string> Drain(std::uint32_t host_id, std::uint32_t device_id);
  // Runs "shell:<command>" and returns its output.
  std::optional<std::string> Shell(const std::string& command);

  std::uint32_t version() const { return version_; }
  std::uint32_t largest_payload_seen() const { return largest_payload_; }

 private:
  int fd_ = -1;
  std::string buffer_;
  std::uint32_t version_ = kVersionMin;
  std::uint32_t next_id_ = 100;
  std::uint32_t largest_payload_ = 0;
};

// One phone message, copied out of the stream.
struct RelayMessage {
  kavlen::RelayKey key;
  std::uint8_t kind = 0;
  std::string payload;
};

// A program-to-phone message.
std::string ProgramMessage(const kavlen::RelayKey& key, std::uint8_t protocol,
                           const std::string& payload, bool close = false);

// The relay stream seen from the program's side: WRTEs acknowledged, bytes cut into phone
// messages.
class RelayChannel {
 public:
  // Opens `service` on a host that has done its handshake. Check ok() afterwards.
  explicit RelayChannel(TestHost* host, const std::string& service = "tcp:4779");
  bool ok() const { return ok_; }
  void Write(const std::string& message);
  // The next phone message; none on timeout, CLSE or a closed transport.
  std::optional<RelayMessage> Next(int timeout_ms = kWaitMs);
  // Messages until one of `kind` for `key` arrives; the data of kind 6 on the way is kept.
  bool WaitFor(std::uint8_t kind, const kavlen::RelayKey& key, std::string* data = nullptr);
  bool closed_by_lab() const { return closed_; }
  std::uint32_t host_id() const { return host_id_; }
  std::uint32_t device_id() const { return device_id_; }

 private:
  TestHost* host_;
  bool ok_ = false;
  bool closed_ = false;
  std::uint32_t host_id_ = 0;
  std::uint32_t device_id_ = 0;
  std::string pending_;
};

// Loopback servers for the relay to reach, shared with the phone program's tests.
using TcpServer = kavlen::phone::testing::Server;
using kavlen::phone::testing::UdpEcho;
using kavlen::phone::testing::UnusedTcpPort;

}  // namespace phonelab::testing
