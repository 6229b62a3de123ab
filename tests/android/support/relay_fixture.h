// What the relay tests stand on: a phone behind the transport port that replays a script of
// transfers and records what the program writes, packets as the host sends them, an
// independent reading of the packets the program delivers (checksums verified by RFC 1071
// here, not with the code under test), and a fixture that wires the adapter, the device and
// the store together and leaves no thread behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/memory_adapter.h"
#include "android/adb/android_device.h"
#include "android/relay/connection_store.h"
#include "android/relay/connection_table.h"
#include "android/relay/relay_protocol.h"

namespace kavlen {
// How test failures show a connection row.
void PrintTo(const ConnectionRow& row, std::ostream* os);
}  // namespace kavlen

namespace kavlen::relay_test {

using Bytes = std::vector<std::uint8_t>;

// One ADB message the program wrote.
struct WrittenMessage {
  std::uint32_t command = 0;
  std::uint32_t arg0 = 0;
  std::uint32_t arg1 = 0;
  Bytes payload;
};

// The phone side of the transport. Reads hand out the scripted transfers in order; a read
// shorter than the transfer leaves the rest for the next read, as a stream would. When the
// script is used up a read fails, as an unplugged device does, so a loop never waits.
class ScriptedPhone : public AndroidTransport {
 public:
  bool Write(const std::uint8_t* data, std::uint32_t length) override;
  bool Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) override;
  bool Close() override { return true; }

  void Queue(Bytes transfer);
  // A WRTE: its header, then its payload as a transfer of its own.
  void QueueWrte(const Bytes& payload);
  void QueueClse();
  std::size_t Unread() const;

  // The messages written so far (headers paired with their payloads).
  std::vector<WrittenMessage> Written() const;
  std::vector<Bytes> RelayMessages() const;  // payloads of WRTEs
  int Okays() const;
  bool WaitForRelayMessages(std::size_t count, std::uint32_t timeout_ms) const;
  // Called on the writer's thread as each OKAY is written, before the write returns.
  void OnOkay(std::function<void()> call) { on_okay_ = std::move(call); }

 private:
  std::function<void()> on_okay_;
  mutable std::mutex lock_;
  std::deque<Bytes> script_;
  std::vector<Bytes> writes_;
};

// A packet as the host would send it.
struct HostSegment {
  std::uint32_t source = 0xC0A81964;       // 192.168.25.100
  std::uint32_t destination = 0xCB007105;  // 203.0.113.5
  std::uint16_t source_port = 777;
  std::uint16_t destination_port = 80;
  std::uint32_t sequence = 0;
  std::uint32_t acknowledgement = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 64240;
  Bytes payload;
  std::uint8_t tcp_options_words = 0;  // extra 32-bit words of TCP options
};
Bytes HostTcp(const HostSegment& s);
Bytes HostUdp(std::uint32_t source, std::uint32_t destination, std::uint16_t source_port,
              std::uint16_t destination_port, const Bytes& payload);

// A packet the program delivered to the host, read field by field.
struct Delivered {
  std::uint8_t protocol = 0;
  std::uint32_t source = 0;
  std::uint32_t destination = 0;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t sequence = 0;
  std::uint32_t acknowledgement = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  Bytes tcp_options;  // the bytes between the fixed TCP header and the payload
  Bytes payload;
  bool checksums_ok = false;  // IPv4 header and transport checksum, verified independently
  bool lengths_ok = false;    // IPv4 total length (and UDP length) match the packet
};
Delivered Decode(const Bytes& packet);

// RFC 1071 verification: the one's complement sum over the data, checksum included, is
// 0xFFFF. Written apart from the code under test.
bool ChecksumVerifies(const std::uint8_t* data, std::size_t length, std::uint32_t pseudo_sum = 0);
std::uint32_t PseudoSum(std::uint32_t source, std::uint32_t destination, std::uint8_t protocol,
                        std::uint16_t length);

// The program-to-phone message for `key`, as the wire carries it.
Bytes ProgramMessage(const RelayKey& key, std::uint8_t protocol, const Bytes& payload);
Bytes RelayCloseBytes(const RelayKey& key);
// A phone-to-program message.
Bytes PhoneMessageBytes(const RelayKey& key, std::uint8_t kind, const Bytes& payload = {});

// What the host has of a connection: the first byte it has not received, and how far it has
// acknowledged (with the row's LastWindow). While data is queued both lag behind AckNumber,
// and a host's acknowledgements lag behind what it received.
struct HostView {
  std::uint32_t received = 0;
  std::uint32_t acknowledged = 0;
};
// Puts a row into the store. For an established row the host is taken to have received
// everything up to its AckNumber, unless `host` says otherwise; when the row's LastWindow is
// set, the host acknowledged up to there with that window.
void PutRow(const RelayKey& key, const ConnectionRow& row,
            std::optional<HostView> host = std::nullopt);

// The record of `key` (made when the key has none, as a SYN would), for tests that work on it.
std::shared_ptr<Connection> RecordOf(const RelayKey& key);
// Starts (or keeps) the key's delivery worker, as the receive loop does when it queues.
void StartWorker(const RelayKey& key);
// The host acknowledged `acknowledgement` with `window`, as the pump notes it.
void NoteWindow(const RelayKey& key, std::uint32_t acknowledgement, std::uint16_t window);
// Queues a whole phone message in TcpBuffer for `key`, counted as the receive loop counts it.
void QueueMessage(const RelayKey& key, std::uint32_t sequence, const Bytes& message);
// The first byte the host lacks, as the key's record says.
std::uint32_t SeqToHostOf(const RelayKey& key);
// Whether `length` bytes from `sequence` fit the host's window, as the key's record says.
bool FitsWindowOf(const RelayKey& key, std::uint32_t sequence, std::uint32_t length);
// The host's windows count in units of 2^shift (throughput mode agreed to scale them).
void SetWindowScale(const RelayKey& key, int shift);
// Bytes the key's record holds toward the host.
std::uint64_t QueuedFor(const RelayKey& key);

inline RelayKey DefaultKey() {
  return RelayKey::FromHostOrder(0xCB007105, 80, 777);
}
Bytes Filled(std::size_t size, std::uint8_t seed = 1);

// Adapter, records, device and store for one test; everything is put back afterwards and
// every delivery worker has ended.
class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Ends the workers as the program's stop does, and waits for them.
  void StopWorkers();

  std::vector<Delivered> TakeDelivered();
  bool WaitDelivered(std::size_t total, std::uint32_t timeout_ms = 10000);

  MemoryAdapter adapter_;
  AdapterRecord write_record_;
  AdapterRecord pump_record_;
  ScriptedPhone* phone_ = nullptr;  // owned by AndroidDevice.transport
};

}  // namespace kavlen::relay_test
