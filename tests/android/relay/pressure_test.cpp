// The relay under pressure, in both modes: a host that uploads while our data waits, a host that
// pauses while the phone closes, one connection that takes nothing beside others, and a host
// whose whole window is smaller than one phone message.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "android/adb/android_device.h"
#include "android/relay/connection_store.h"
#include "android/relay/connection_table.h"
#include "android/relay/delivery_worker.h"
#include "android/relay/host_queue.h"
#include "android/relay/inbound_relay.h"
#include "android/relay/ip_packet.h"
#include "android/relay/outbound_relay.h"
#include "android/relay/relay_mode.h"
#include "base/event.h"
#include "process/state.h"
#include "tests/android/support/relay_fixture.h"

namespace kavlen {
namespace {

using relay_test::Bytes;
using relay_test::DefaultKey;
using relay_test::Delivered;
using relay_test::Filled;
using relay_test::HostSegment;
using relay_test::PhoneMessageBytes;
using relay_test::PutRow;
using relay_test::SetWindowScale;

constexpr std::uint8_t kPshAck = kTcpPsh | kTcpAck;
constexpr std::uint32_t kHostStart = 1001;  // the host's first data byte on every connection

template <typename Condition>
bool WaitUntil(Condition condition, std::uint32_t timeout_ms = 10000) {
  const std::uint64_t deadline = MonotonicMs() + timeout_ms;
  while (!condition()) {
    if (MonotonicMs() >= deadline) return false;
    SleepMs(1);
  }
  return true;
}

class PressureTest : public relay_test::RelayFixture {
 public:
  const RelayKey key = DefaultKey();
  std::uint32_t host_next = kHostStart;  // the host's next data byte

  // Everything of the case before goes: workers, connections, counters, the stop.
  void StartAfresh() {
    StopWorkers();
    CloseRelayState();
    ResetProcessState();
    KeepRunning = true;
    StopEvent().Reset();
    ASSERT_TRUE(OpenRelayState());
    host_next = kHostStart;
  }

  // Throughput mode on the flow-controlled stream, with the connection open: the host's SYN
  // relayed, the phone's RelayConnected, the host's handshake ACK.
  void OpenOnTheFlowControlledStream() {
    SetThroughputMode(true);
    SetFlowControlledStream(true);
    HostSegment syn;
    syn.flags = kTcpSyn;
    syn.sequence = kHostStart - 1;
    Bytes packet = relay_test::HostTcp(syn);
    RelayOutboundPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
    ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayConnected)));
    Host(kTcpAck, 1, 64240);
  }
  bool Phone(const Bytes& message) {
    return HandleRelayMessage(message.data(), static_cast<std::uint32_t>(message.size()));
  }
  void Host(std::uint8_t flags, std::uint32_t acknowledgement, std::uint16_t window,
            Bytes payload = {}) {
    HostSegment s;
    s.flags = flags;
    s.sequence = host_next;
    s.acknowledgement = acknowledgement;
    s.window = window;
    s.payload = std::move(payload);
    host_next += static_cast<std::uint32_t>(s.payload.size()) + ((flags & kTcpFin) ? 1 : 0);
    Bytes packet = relay_test::HostTcp(s);
    RelayOutboundPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
    RelayOutboundIdle();  // the pump found nothing more waiting
  }
  // The host uploads `bytes` in full-size segments (acknowledging nothing new of ours), each
  // taken and acknowledged by the pump at once.
  void HostUploads(std::uint32_t bytes, std::uint16_t window) {
    for (std::uint32_t sent = 0; sent < bytes; sent += 1460) {
      Host(kPshAck, 1, window, Filled(std::min<std::uint32_t>(1460, bytes - sent)));
    }
  }
  // Collects what the relay writes to the host until a segment with `flags` came (bounded).
  std::vector<Delivered> CollectUntil(std::uint8_t flags) {
    std::vector<Delivered> seen;
    WaitUntil([&] {
      for (const Delivered& d : TakeDelivered()) seen.push_back(d);
      for (const Delivered& d : seen) {
        if (d.flags == flags) return true;
      }
      return false;
    });
    return seen;
  }
};

// --- Every segment acknowledges the host's data as it stands when it is written ------------

// The host uploads more than the window we offer it (65535) between the phone's data and its
// delivery. Linux drops, data and all, a segment whose acknowledgement lags by more than that,
// so a segment that carries the number of the moment the data arrived is lost for good.
TEST_F(PressureTest, EverySegmentAcknowledgesTheHostsDataAsItIsWhenWritten) {
  struct Case {
    const char* name;
    bool throughput;
    std::uint16_t window;  // the host's window while it uploads
    bool data_after_upload;
    // What makes the relay write once the host has uploaded.
    std::function<void(PressureTest&)> provoke;
    std::uint8_t expected_flags;  // of the segment the case is about
  };
  const auto nothing = [](PressureTest&) {};
  const auto open_window = [](PressureTest& t) {
    SetLastWindow(t.key, 64240);
    t.Host(kTcpAck, 1, 64240);
  };
  const auto phone_closes_then_open = [](PressureTest& t) {
    ASSERT_TRUE(t.Phone(PhoneMessageBytes(t.key, RelayClosed)));
    SetLastWindow(t.key, 64240);
    t.Host(kTcpAck, 1, 64240);
  };
  const Case cases[] = {
      {"default mode, direct delivery", false, 64240, true, nothing, kPshAck},
      {"default mode, queued delivery by the worker", false, 0, false, open_window, kPshAck},
      {"default mode, the FIN after queued data", false, 0, false, phone_closes_then_open,
       kTcpFin | kTcpAck},
      {"throughput mode, first send", true, 0, false, open_window, kPshAck},
      {"throughput mode, sent again after three duplicates", true, 64240, false,
       [](PressureTest& t) {
         for (int i = 0; i < 3; ++i) t.Host(kTcpAck, 1, 64240);
       },
       kPshAck},
      {"throughput mode, sent again on the timeout", true, 64240, false, nothing, kPshAck},
      {"throughput mode, a window probe", true, 0, false, nothing, kTcpAck},
      {"throughput mode, the FIN after queued data", true, 0, false, phone_closes_then_open,
       kTcpFin | kTcpAck},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartAfresh());
    SetThroughputMode(c.throughput);
    host_next = kHostStart;
    PutRow(key, {kHostStart, 1, ConnEstablished, 64240, c.window});
    const Bytes data = PhoneMessageBytes(key, RelayTcpData, Filled(1000));
    if (!c.data_after_upload) {
      ASSERT_TRUE(Phone(data));
    }
    HostUploads(70000, c.window);
    TakeDelivered();  // the pump's acknowledgements of the upload, and anything before
    const std::uint32_t current = host_next;
    if (c.data_after_upload) {
      ASSERT_TRUE(Phone(data));
    }
    c.provoke(*this);
    const std::vector<Delivered> written = CollectUntil(c.expected_flags);
    bool found = false;
    for (const Delivered& d : written) {
      found = found || d.flags == c.expected_flags;
      EXPECT_EQ(d.acknowledgement, current)
          << "flags " << int(d.flags) << " sequence " << d.sequence << " acknowledges "
          << current - d.acknowledgement << " bytes too few";
    }
    EXPECT_TRUE(found) << "the relay never wrote the segment";
  }
}

// --- A message larger than the host's whole window --------------------------------------

// The phone chooses its messages' sizes, and a host with a small receive buffer may never offer a
// window as large as one of them: the message goes out in window-sized pieces, in order, the last
// with PSH, each as the host makes room.
TEST_F(PressureTest, AMessageLargerThanTheWindowGoesOutInPieces) {
  struct Case {
    std::uint16_t window;
    std::uint32_t message;
  };
  const Case cases[] = {{1460, 4096}, {100, 1000}, {4096, 4096}, {1000, 65000}};
  for (bool throughput : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(throughput ? "throughput" : "default") + " mode, window " +
                   std::to_string(c.window) + ", message " + std::to_string(c.message));
      ASSERT_NO_FATAL_FAILURE(StartAfresh());
      SetThroughputMode(throughput);
      host_next = kHostStart;
      PutRow(key, {kHostStart, 1, ConnEstablished, c.window, c.window});
      const Bytes payload = Filled(c.message, 9);
      ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayTcpData, payload)));
      Bytes received;
      std::uint32_t next = 1;
      bool pushed_early = false;
      bool pushed_last = false;
      const std::uint64_t deadline = MonotonicMs() + 20000;
      while (received.size() < c.message && MonotonicMs() < deadline) {
        if (!WaitDelivered(1, 50)) continue;
        for (const Delivered& d : TakeDelivered()) {
          ASSERT_EQ(d.sequence, next) << "pieces follow each other";
          ASSERT_LE(d.payload.size(), c.window) << "nothing past the window's edge";
          EXPECT_EQ(d.acknowledgement, kHostStart);
          received.insert(received.end(), d.payload.begin(), d.payload.end());
          next += static_cast<std::uint32_t>(d.payload.size());
          const bool last = received.size() == c.message;
          if (d.flags & kTcpPsh) (last ? pushed_last : pushed_early) = true;
        }
        // The host reads what it got and shows its window again.
        SetLastWindow(key, c.window);
        Host(kTcpAck, next, c.window);
      }
      EXPECT_EQ(received, payload);
      EXPECT_TRUE(pushed_last) << "the message's last piece carries PSH";
      EXPECT_FALSE(pushed_early) << "a piece that ends inside the message does not";
    }
  }
}

// --- Closing behind data the host does not take yet ---------------------------------------

// After the phone's close, data still queued waits for the host's window. A host that answers
// when asked, with its window still shut, is a reader that paused: it is waited for, and gets
// everything, then the FIN. A host that answers nothing is gone: a reset, never a FIN that would
// pass the missing tail off as a clean end.
TEST_F(PressureTest, ADrainWaitsForAHostThatAnswersAndResetsASilentOne) {
  constexpr std::uint32_t kSilentMs = 300;
  for (bool throughput : {false, true}) {
    for (bool answers : {true, false}) {
      SCOPED_TRACE(std::string(throughput ? "throughput" : "default") + " mode, a host that " +
                   (answers ? "answers" : "says nothing"));
      ASSERT_NO_FATAL_FAILURE(StartAfresh());
      SetThroughputMode(throughput);
      SetSilentHostLimit(kSilentMs);
      host_next = kHostStart;
      PutRow(key, {kHostStart, 1, ConnEstablished, 64240, 0});  // the window is shut
      ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayTcpData, Filled(1000))));
      ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayClosed)));
      EXPECT_EQ(GetConnectionState(key), ConnDraining);

      // The host is asked for its window, over several silent limits.
      int probes = 0;
      bool reset = false;
      const std::uint64_t until = MonotonicMs() + 6 * kSilentMs + 1000;
      while (MonotonicMs() < until && !reset) {
        if (!WaitDelivered(1, 20)) continue;
        for (const Delivered& d : TakeDelivered()) {
          if (d.flags & kTcpRst) {
            reset = true;
            EXPECT_EQ(d.sequence, 1u) << "at the first byte the host lacks";
          } else {
            ASSERT_TRUE(d.payload.empty()) << "nothing goes into a shut window";
            ASSERT_EQ(d.flags, kTcpAck);
            ++probes;
            if (answers) Host(kTcpAck, 1, 0);
          }
        }
      }
      EXPECT_GE(probes, 1);
      if (!answers) {
        EXPECT_TRUE(reset) << "a host that answers nothing is reset";
        EXPECT_EQ(GetConnectionState(key), ConnClosed);
        continue;
      }
      EXPECT_FALSE(reset) << "a paused reader that answers is not reset";
      EXPECT_GE(probes, 2);
      // The reader goes on: the data, then the FIN.
      SetLastWindow(key, 64240);
      Host(kTcpAck, 1, 64240);
      ASSERT_TRUE(WaitUntil([&] { return GetConnectionState(key) == ConnClosed; }));
      Bytes data;
      bool fin = false;
      for (const Delivered& d : TakeDelivered()) {
        data.insert(data.end(), d.payload.begin(), d.payload.end());
        if (d.flags & kTcpFin) {
          fin = true;
          EXPECT_EQ(d.sequence, 1001u);
        }
      }
      EXPECT_EQ(data, Filled(1000));
      EXPECT_TRUE(fin);
      Host(kTcpAck, 1002, 64240);
      EXPECT_EQ(FindConnection(key), nullptr) << "the FIN acknowledged, the record is done";
    }
  }
}

// --- One connection that takes nothing beside the others -----------------------------------

// A connection whose host takes nothing fills the link's bound; the relay stream must go on for
// the others. While its spill has room its bytes wait on their own; past the spill it alone is
// cut (a reset toward the host, a close toward the phone).
TEST_F(PressureTest, AConnectionThatTakesNothingStopsNoOther) {
  const RelayKey other = RelayKey::FromHostOrder(0xCB007105, 80, 778);
  struct Case {
    const char* name;
    std::uint64_t spill;
    bool cut;
  };
  const Case cases[] = {{"its bytes fit the spill", 1u << 20, false},
                        {"its bytes pass the spill", 1500, true}};
  for (bool throughput : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(throughput ? "throughput mode, " : "default mode, ") + c.name);
      ASSERT_NO_FATAL_FAILURE(StartAfresh());
      AndroidDeviceOpen = true;
      AdbConnected = true;
      auto phone = std::make_unique<relay_test::ScriptedPhone>();
      phone_ = phone.get();
      AndroidDevice.transport = std::move(phone);
      SetThroughputMode(throughput);
      SetLinkQueueBounds(2000, c.spill, 100);
      PutRow(key, {kHostStart, 1, ConnEstablished, 64240, 0});  // takes nothing
      PutRow(other, {5000, 0, ConnOpening, 0, 0});
      for (int i = 0; i < 5; ++i) {
        phone_->QueueWrte(PhoneMessageBytes(key, RelayTcpData, Filled(1000)));
      }
      phone_->QueueWrte(PhoneMessageBytes(other, RelayConnected));
      std::thread loop([] { RelayReceiveLoop(); });
      // The script is used up after the RelayConnected: the stream then ends, and every
      // connection still open is reset. What matters is what came before that.
      bool served = false;
      bool cut_first = false;
      const std::uint64_t deadline = MonotonicMs() + 10000;
      while (!served && MonotonicMs() < deadline) {
        if (!WaitDelivered(1, 20)) continue;
        for (const Delivered& d : TakeDelivered()) {
          if (d.destination_port == 778 && d.flags == (kTcpSyn | kTcpAck)) served = true;
          if (!served && d.destination_port == 777 && (d.flags & kTcpRst)) cut_first = true;
        }
      }
      EXPECT_TRUE(served) << "the other connection's RelayConnected was answered";
      EXPECT_EQ(cut_first, c.cut);
      const std::vector<Bytes> to_phone = phone_->RelayMessages();
      EXPECT_EQ(std::count(to_phone.begin(), to_phone.end(), relay_test::RelayCloseBytes(key)),
                c.cut ? 2 : 0)
          << "a cut aborts on the phone: the second RelayClose after the first's half close";
      loop.join();
    }
  }
}

// --- The phone's flow-controlled stream ----------------------------------------------------

// On the flow-controlled stream the phone lets the PC send each connection's data only within a
// window (wire/relay_protocol.h): the window the PC offers the host follows it, data past it is
// not taken (the host keeps it and sends it again), and the phone's grant opens it again at once.
TEST_F(PressureTest, TheHostsWindowFollowsThePhonesOnTheFlowControlledStream) {
  ASSERT_NO_FATAL_FAILURE(OpenOnTheFlowControlledStream());
  TakeDelivered();
  const std::size_t to_phone_before = phone_->RelayMessages().size();

  // The host sends all the phone's window allows, in 64 segments of 4096 bytes.
  for (int i = 0; i < 64; ++i) Host(kPshAck, 1, 64240, Filled(4096, static_cast<std::uint8_t>(i)));
  std::vector<Delivered> acks = TakeDelivered();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().acknowledgement, kHostStart + kRelayInitialWindow);
  EXPECT_EQ(acks.back().window, 0) << "the phone's window is used up: the host's is shut";
  EXPECT_EQ(phone_->RelayMessages().size() - to_phone_before, 64u);

  // One more segment does not fit: not taken, not relayed, acknowledged as far as taken.
  Host(kPshAck, 1, 64240, Filled(100));
  acks = TakeDelivered();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].acknowledgement, kHostStart + kRelayInitialWindow);
  EXPECT_EQ(phone_->RelayMessages().size() - to_phone_before, 64u);
  host_next -= 100;  // the host sends it again later

  // The phone grants 40000 bytes: the host hears of the window at once.
  std::uint8_t grant[kRelayHeaderSize + kRelayGrantLength];
  BuildPhoneGrant(key, 40000, grant);
  ASSERT_TRUE(HandleRelayMessage(grant, sizeof grant));
  acks = TakeDelivered();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].flags, kTcpAck);
  EXPECT_EQ(acks[0].window, 40000);
  Host(kPshAck, 1, 64240, Filled(100));
  EXPECT_EQ(phone_->RelayMessages().size() - to_phone_before, 65u) << "taken now";

  // On the stream without flow control a grant is a kind the relay does not know: it ends.
  SetFlowControlledStream(false);
  EXPECT_FALSE(HandleRelayMessage(grant, sizeof grant));
}

// The phone's data for a connection: once half the phone's window has reached the host (it
// acknowledged it), the PC grants the phone that much more, and not before.
TEST_F(PressureTest, ThePhoneIsGrantedWhatTheHostTook) {
  ASSERT_NO_FATAL_FAILURE(OpenOnTheFlowControlledStream());
  SetWindowScale(key, 4);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(
        Phone(PhoneMessageBytes(key, RelayTcpData, Filled(4096, static_cast<std::uint8_t>(i)))));
  }
  auto grants = [&] {
    std::vector<std::uint32_t> found;
    for (const Bytes& m : phone_->RelayMessages()) {
      ProgramMessage parsed;
      if (ParseProgramMessage(m.data(), m.size(), &parsed) == ProgramParse::kMessage &&
          parsed.protocol == kRelayProtocolGrant) {
        EXPECT_EQ(parsed.key, key);
        found.push_back(parsed.grant);
      }
    }
    return found;
  };
  Host(kTcpAck, 1 + 100000, 0xFFFF);  // less than half the window
  EXPECT_TRUE(grants().empty());
  Host(kTcpAck, 1 + 140000, 0xFFFF);  // past half of it
  EXPECT_EQ(grants(), std::vector<std::uint32_t>{140000});
}

}  // namespace
}  // namespace kavlen
