// The Android relay's cost per packet, without the transfers: the pump's handling of one
// in-sequence data segment from the host (store reads and update, the synthesized ACK, the
// relay message), the receive loop's handling of one data message from the phone that goes
// straight to the host (store read and update, the segment with its checksums), and a
// worker's take of the oldest queued message at several queue depths. The adapter and the
// phone take every write at once and keep nothing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "adapter/adapter.h"
#include "android/adb/android_device.h"
#include "android/relay/connection_store.h"
#include "android/relay/connection_table.h"
#include "android/relay/delivery_worker.h"
#include "android/relay/inbound_relay.h"
#include "android/relay/ip_packet.h"
#include "android/relay/outbound_relay.h"
#include "android/relay/relay_protocol.h"
#include "process/state.h"

namespace {

using namespace kavlen;

class NullAdapter : public Adapter {
 public:
  IoResult Start(AdapterRecord&) override { return {IoStatus::kDone, 0, 0}; }
  IoResult ReadPacket(AdapterRecord&, std::uint8_t*, std::uint32_t) override {
    return {IoStatus::kError, 0, 1};
  }
  IoResult WritePacket(AdapterRecord&, const std::uint8_t*, std::uint32_t length) override {
    return {IoStatus::kDone, length, 0};
  }
  IoResult ClearIrp(AdapterRecord&) override { return {IoStatus::kDone, 0, 0}; }
  std::uint32_t CompletedBytes(AdapterRecord&) override { return 0; }
};

class NullPhone : public AndroidTransport {
 public:
  bool Write(const std::uint8_t*, std::uint32_t) override { return true; }
  bool Read(std::uint8_t*, std::uint32_t, std::uint32_t* count) override {
    *count = 0;
    return true;
  }
  bool Close() override { return true; }
};

// One established connection, 203.0.113.5:80 from local port 777, with an open window.
class Relay {
 public:
  Relay() {
    ResetProcessState();
    KeepRunning = true;
    AdapterDevice = &adapter_;
    WriteOverlapped = &write_;
    PumpOverlapped = &pump_;
    AndroidDevice.transport = std::make_unique<NullPhone>();
    AndroidDeviceOpen = true;
    AdbConnected = true;
    if (!OpenRelayState()) std::abort();
    InsertConnection(key, 1, 0);
    SetConnectionState(key, ConnEstablished);
    SetAckNumber(key, 1);
    SetInitialWindow(key, 64240);
    SetLastWindow(key, 64240);
    connection = StartConnection(key, 1, 1);
    NoteWindow(1, 64240);
  }
  // The host acknowledged `acknowledgement` with `window`.
  void NoteWindow(std::uint32_t acknowledgement, std::uint16_t window) {
    MutexLock hold(connection->lock);
    connection->NoteHostWindow(acknowledgement, window);
  }
  ~Relay() {
    KeepRunning = false;
    StopEvent().Set();
    JoinDeliveryWorkers();
    CloseRelayState();
    AndroidDevice.transport.reset();
    AdapterDevice = nullptr;
    WriteOverlapped = nullptr;
    PumpOverlapped = nullptr;
  }

  const RelayKey key = RelayKey::FromHostOrder(0xCB007105, 80, 777);
  std::shared_ptr<Connection> connection;

 private:
  NullAdapter adapter_;
  AdapterRecord write_;
  AdapterRecord pump_;
};

void BM_RelayOutboundPacketDataSegment(benchmark::State& state) {
  Relay relay;
  const auto payload = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint8_t> packet(40 + payload, 0x61);
  BuildIpHeader(packet.data(), kProtocolTcp, AdapterHostAddress, 0xCB007105);
  BuildTcpHeader(packet.data() + 20, 777, 80, 1, 1, kTcpPsh | kTcpAck);
  std::uint32_t sequence = 1;
  for (auto _ : state) {
    WriteBe32(packet.data() + 24, sequence);  // always the next expected byte
    auto count = RelayOutboundPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
    if (count != payload) state.SkipWithError("the segment was not relayed");
    sequence += payload;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * payload);
}
BENCHMARK(BM_RelayOutboundPacketDataSegment)->Arg(1)->Arg(536)->Arg(1460)->Arg(4052);

void BM_HandleRelayMessageDirectData(benchmark::State& state) {
  Relay relay;
  const auto payload = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint8_t> data(payload, 0x62);
  std::vector<std::uint8_t> message =
      EncodePhoneMessage(relay.key, RelayTcpData, data.data(), payload);
  std::uint32_t acknowledged = 1;
  for (auto _ : state) {
    if (!HandleRelayMessage(message.data(), static_cast<std::uint32_t>(message.size()))) {
      state.SkipWithError("the message was not delivered");
    }
    // The host takes each segment at once and keeps its window open.
    acknowledged += payload;
    relay.NoteWindow(acknowledged, 64240);
  }
  if (PacketsReceived.load() != state.iterations()) {
    state.SkipWithError("not every message went to the host directly");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * payload);
}
BENCHMARK(BM_HandleRelayMessageDirectData)->Arg(1)->Arg(536)->Arg(1460)->Arg(4083);

// Taking the oldest queued message of a connection whose queue holds `depth` messages: the
// worker does this once per delivery, so its cost must not grow with the queue. The queue is
// topped up behind the timed take to keep its depth.
void BM_TakeOldestBufferedMessage(benchmark::State& state) {
  Relay relay;
  const auto depth = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint8_t> data(1460, 0x63);
  std::vector<std::uint8_t> message =
      EncodePhoneMessage(relay.key, RelayTcpData, data.data(), 1460);
  const auto size = static_cast<std::uint32_t>(message.size());
  std::uint32_t next = 1;
  for (std::uint32_t i = 0; i < depth; ++i, next += 1460) {
    AddBufferedMessage(relay.key, next, message.data(), size);
  }
  std::uint32_t ack = 0;
  std::vector<std::uint8_t> taken;
  for (auto _ : state) {
    if (TakeOldestBufferedMessage(relay.key, &ack, &taken) != 1) {
      state.SkipWithError("nothing was taken");
    }
    state.PauseTiming();
    AddBufferedMessage(relay.key, next, message.data(), size);
    next += 1460;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TakeOldestBufferedMessage)->Arg(10)->Arg(1000)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
