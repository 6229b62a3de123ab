/*
 * Supplies what relay tests need at both ends of the relay: a scripted phone behind the transport,
 * raw IP packets as the host would send them, and a decoder for packets delivered to the adapter.
 * RelayFixture points the program's global state at its own adapter and phone, and stops the
 * workers before taking them away. The helpers from PutRow on put connections into a chosen state;
 * those that touch a connection's record take its lock, as the delivery workers share it.
 */
#include "tests/android/support/relay_fixture.h"

#include <algorithm>
#include <cstring>

#include "adapter/adapter.h"
#include "android/adb/adb.h"
#include "android/relay/connection_store.h"
#include "android/relay/delivery_worker.h"
#include "android/relay/relay_mode.h"
#include "base/event.h"
#include "process/state.h"

namespace kavlen {

// GoogleTest finds this by argument-dependent lookup, so it has to live in namespace kavlen.
// Failed comparisons then show the fields instead of raw bytes.
void PrintTo(const ConnectionRow& r, std::ostream* os) {
  *os << "{seq " << r.sequence_number << " ack " << r.ack_number << " state " << r.state << " iw "
      << r.initial_window << " lw " << r.last_window << "}";
}

}  // namespace kavlen

namespace kavlen::relay_test {
namespace {

void Be16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void Be32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void Le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t GetBe16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t GetBe32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
std::uint32_t GetLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Stream ids 7 and 2 match the RemoteId and LocalId that SetUp gives the device. data_check stays
// 0 whatever payload follows.
Bytes AdbHeader(std::uint32_t command, std::uint32_t data_length) {
  Bytes h(24);
  Le32(h, 0, command);
  Le32(h, 4, 7);  // the phone's stream id
  Le32(h, 8, 2);
  Le32(h, 12, data_length);
  Le32(h, 16, 0);
  Le32(h, 20, command ^ 0xFFFFFFFFu);
  return h;
}

// Returns the 20 header bytes alone, and the caller resizes to `total`. 0x45 is IPv4 with five
// 32-bit words of header, 0x40 the don't-fragment bit; the checksum is left 0.
Bytes IpHeader(std::uint8_t protocol, std::uint32_t source, std::uint32_t destination,
               std::size_t total) {
  Bytes b(20);
  b[0] = 0x45;
  Be16(b, 2, static_cast<std::uint16_t>(total));
  b[6] = 0x40;
  b[8] = 64;
  b[9] = protocol;
  Be32(b, 12, source);
  Be32(b, 16, destination);
  return b;
}

}  // namespace

// --- ScriptedPhone ----------------------------------------------------------------------

bool ScriptedPhone::Write(const std::uint8_t* data, std::uint32_t length) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    writes_.emplace_back(data, data + length);
  }
  // Called after lock_ is released, so the callback may queue further transfers.
  if (on_okay_ && length == kAdbHeaderSize && GetLe32(data) == kAdbOkay) on_okay_();
  return true;
}

bool ScriptedPhone::Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) {
  std::lock_guard<std::mutex> hold(lock_);
  *count = 0;
  // An empty script fails the read at once, so whatever should be read must be queued beforehand.
  if (script_.empty()) return false;
  Bytes& next = script_.front();
  std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(length, next.size()));
  std::memcpy(buffer, next.data(), n);
  *count = n;
  if (n == next.size()) {
    script_.pop_front();
  } else {
    next.erase(next.begin(), next.begin() + n);
  }
  return true;
}

void ScriptedPhone::Queue(Bytes transfer) {
  std::lock_guard<std::mutex> hold(lock_);
  script_.push_back(std::move(transfer));
}

void ScriptedPhone::QueueWrte(const Bytes& payload) {
  Queue(AdbHeader(kAdbWrte, static_cast<std::uint32_t>(payload.size())));
  if (!payload.empty()) Queue(payload);
}

void ScriptedPhone::QueueClse() {
  Queue(AdbHeader(kAdbClse, 0));
}

// Counts transfers, not messages: a WRTE with a payload is two, and a half-read transfer still
// counts as one.
std::size_t ScriptedPhone::Unread() const {
  std::lock_guard<std::mutex> hold(lock_);
  return script_.size();
}

// Pairs the recorded transfers again: sizes 24, 100, 24 become two messages, the first with 100
// bytes of payload if its header says so. A last header still waiting for its payload gives a
// message with an empty one. Mismatches are reported as test failures from here.
std::vector<WrittenMessage> ScriptedPhone::Written() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<WrittenMessage> out;
  for (std::size_t i = 0; i < writes_.size(); ++i) {
    const Bytes& h = writes_[i];
    if (h.size() != 24) {
      ADD_FAILURE() << "a transfer of " << h.size() << " bytes where a header belongs";
      continue;
    }
    WrittenMessage m;
    m.command = GetLe32(h.data());
    m.arg0 = GetLe32(h.data() + 4);
    m.arg1 = GetLe32(h.data() + 8);
    std::uint32_t length = GetLe32(h.data() + 12);
    if (length > 0 && i + 1 < writes_.size()) {
      m.payload = writes_[++i];
      EXPECT_EQ(m.payload.size(), length) << "payload length differs from its header";
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Bytes> ScriptedPhone::RelayMessages() const {
  std::vector<Bytes> out;
  for (WrittenMessage& m : Written()) {
    if (m.command == kAdbWrte) out.push_back(std::move(m.payload));
  }
  return out;
}

int ScriptedPhone::Okays() const {
  int n = 0;
  for (const WrittenMessage& m : Written()) n += m.command == kAdbOkay;
  return n;
}

// `count` is the total since the phone was made, not the number of new messages. The messages are
// checked before the clock, so a timeout of 0 still succeeds when they are already there.
bool ScriptedPhone::WaitForRelayMessages(std::size_t count, std::uint32_t timeout_ms) const {
  std::uint64_t deadline = MonotonicMs() + timeout_ms;
  while (RelayMessages().size() < count) {
    if (MonotonicMs() >= deadline) return false;
    SleepMs(1);
  }
  return true;
}

// --- Packets ----------------------------------------------------------------------------

Bytes HostTcp(const HostSegment& s) {
  // With 3 option words and 5 payload bytes tcp_length is 32 and total 57; byte 32 becomes 0x80 (8
  // words), options fill 40 to 51 and the payload starts at 52. At most 10 option words fit, since
  // the header length field has four bits.
  std::size_t tcp_length = 20 + 4u * s.tcp_options_words;
  std::size_t total = 20 + tcp_length + s.payload.size();
  Bytes b = IpHeader(6, s.source, s.destination, total);
  b.resize(total);
  Be16(b, 20, s.source_port);
  Be16(b, 22, s.destination_port);
  Be32(b, 24, s.sequence);
  Be32(b, 28, s.acknowledgement);
  b[32] = static_cast<std::uint8_t>((tcp_length / 4) << 4);
  b[33] = s.flags;
  Be16(b, 34, s.window);
  for (std::size_t i = 40; i < 20 + tcp_length; ++i) b[i] = 1;  // NOP options
  std::copy(s.payload.begin(), s.payload.end(), b.begin() + 20 + tcp_length);
  return b;
}

Bytes HostUdp(std::uint32_t source, std::uint32_t destination, std::uint16_t source_port,
              std::uint16_t destination_port, const Bytes& payload) {
  std::size_t total = 28 + payload.size();
  Bytes b = IpHeader(17, source, destination, total);
  b.resize(total);
  Be16(b, 20, source_port);
  Be16(b, 22, destination_port);
  Be16(b, 24, static_cast<std::uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), b.begin() + 28);
  return b;
}

// Sums big-endian 16-bit words with the stored checksum included, so a right one folds to 0xFFFF:
// 0x1FFFE becomes 0xFFFE + 1. An odd last byte counts as the high half of a word. The IP header
// needs no pseudo_sum.
bool ChecksumVerifies(const std::uint8_t* data, std::size_t length, std::uint32_t pseudo_sum) {
  std::uint64_t sum = pseudo_sum;
  for (std::size_t i = 0; i < length; i += 2) {
    std::uint32_t hi = data[i];
    std::uint32_t lo = i + 1 < length ? data[i + 1] : 0;
    sum += hi << 8 | lo;
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

// Left unfolded, as ChecksumVerifies folds the total. An address of 0x00020003 adds 2 + 3.
std::uint32_t PseudoSum(std::uint32_t source, std::uint32_t destination, std::uint8_t protocol,
                        std::uint16_t length) {
  return (source >> 16) + (source & 0xFFFF) + (destination >> 16) + (destination & 0xFFFF) +
         protocol + length;
}

Delivered Decode(const Bytes& p) {
  Delivered d;
  if (p.size() < 20) return d;
  std::size_t h = (p[0] & 0x0F) * 4u;
  d.protocol = p[9];
  d.source = GetBe32(p, 12);
  d.destination = GetBe32(p, 16);
  bool ip_ok = p[0] == 0x45 && ChecksumVerifies(p.data(), 20);
  d.lengths_ok = GetBe16(p, 2) == p.size();
  std::size_t l4 = p.size() - h;
  if (d.protocol == 6 && l4 >= 20) {
    d.source_port = GetBe16(p, h);
    d.destination_port = GetBe16(p, h + 2);
    d.sequence = GetBe32(p, h + 4);
    d.acknowledgement = GetBe32(p, h + 8);
    std::size_t t = (p[h + 12] >> 4) * 4u;
    d.flags = p[h + 13];
    d.window = GetBe16(p, h + 14);
    // A header length that cannot be right ends the decoding here, with ports and numbers filled
    // in but options and payload empty.
    if (t < 20 || h + t > p.size()) return d;
    d.tcp_options.assign(p.begin() + h + 20, p.begin() + h + t);
    d.payload.assign(p.begin() + h + t, p.end());
    d.checksums_ok = ip_ok && ChecksumVerifies(p.data() + h, l4,
                                               PseudoSum(d.source, d.destination, 6,
                                                         static_cast<std::uint16_t>(l4)));
  } else if (d.protocol == 17 && l4 >= 8) {
    d.source_port = GetBe16(p, h);
    d.destination_port = GetBe16(p, h + 2);
    d.lengths_ok = d.lengths_ok && GetBe16(p, h + 4) == l4;
    d.payload.assign(p.begin() + h + 8, p.end());
    // In UDP over IPv4 a checksum of 0 means that none was computed, so it does not count as
    // correct.
    d.checksums_ok =
        ip_ok && GetBe16(p, h + 6) != 0 &&
        ChecksumVerifies(p.data() + h, l4,
                         PseudoSum(d.source, d.destination, 17, static_cast<std::uint16_t>(l4)));
  }
  return d;
}

// The length field counts the payload alone: 5 bytes of payload make an 18-byte message with
// length 5. Apart from that field the numbers are big-endian.
Bytes ProgramMessage(const RelayKey& key, std::uint8_t protocol, const Bytes& payload) {
  Bytes m(13 + payload.size());
  Le32(m, 0, static_cast<std::uint32_t>(payload.size()));
  Be32(m, 4, key.AddressHostOrder());
  Be16(m, 8, key.RemotePortHostOrder());
  Be16(m, 10, key.LocalPortHostOrder());
  m[12] = protocol;
  std::copy(payload.begin(), payload.end(), m.begin() + 13);
  return m;
}

Bytes RelayCloseBytes(const RelayKey& key) {
  Bytes m = ProgramMessage(key, 6, {});
  Le32(m, 0, 0xFFFFFFFFu);
  return m;
}

// Laid out differently from ProgramMessage: the local port comes first, the address is
// little-endian, and the length also counts the 9 header bytes after it. 5 bytes of payload give
// 14, the message's 18 less the field's own 4.
Bytes PhoneMessageBytes(const RelayKey& key, std::uint8_t kind, const Bytes& payload) {
  Bytes m(13 + payload.size());
  Le32(m, 0, static_cast<std::uint32_t>(9 + payload.size()));
  Be16(m, 4, key.LocalPortHostOrder());
  Le32(m, 6, key.AddressHostOrder());
  Be16(m, 10, key.RemotePortHostOrder());
  m[12] = kind;
  std::copy(payload.begin(), payload.end(), m.begin() + 13);
  return m;
}

// Writes the stored row and, unless it is closed, the live record that goes with it. Without
// `host` the host is taken to have received and acknowledged everything up to ack_number. A failed
// ASSERT leaves this function, not the calling test.
void PutRow(const RelayKey& key, const ConnectionRow& row, std::optional<HostView> host) {
  ASSERT_EQ(InsertConnection(key, row.sequence_number, row.ack_number), 1);
  SetConnectionState(key, row.state);
  SetInitialWindow(key, row.initial_window);
  SetLastWindow(key, row.last_window);
  const HostView view = host.value_or(HostView{row.ack_number, row.ack_number});
  if (row.state != ConnClosed) {
    // The record beside the row: what the host has, and its window.
    std::shared_ptr<Connection> c = StartConnection(
        key, row.sequence_number, row.state == ConnOpening ? row.ack_number : view.received);
    MutexLock hold(c->lock);
    // A row with an initial window counts as past the handshake; one with 0 is still waiting for
    // the host's ACK.
    c->handshake_acked = row.initial_window != 0;
    if (row.last_window > 0) c->NoteHostWindow(view.acknowledged, row.last_window);
  }
  if (row.state == ConnClosed) {
    // A closed connection keeps nothing of the host's side; its numbers stay as given.
    MarkConnectionClosed(key);
    SetSequenceNumber(key, row.sequence_number);
    SetAckNumber(key, row.ack_number);
  }
}

// Starts a record at 0, 0 if there is none, so the helpers below also work without PutRow. The
// lock is not taken here.
std::shared_ptr<Connection> RecordOf(const RelayKey& key) {
  std::shared_ptr<Connection> c = FindConnection(key);
  return c ? c : StartConnection(key, 0, 0);
}

void StartWorker(const RelayKey& key) {
  std::shared_ptr<Connection> c = RecordOf(key);
  MutexLock hold(c->lock);
  StartDeliveryWorker(*c);
}

void NoteWindow(const RelayKey& key, std::uint32_t acknowledgement, std::uint16_t window) {
  std::shared_ptr<Connection> c = RecordOf(key);
  MutexLock hold(c->lock);
  c->heard_from_host_ms = MonotonicMs();
  c->NoteHostWindow(acknowledgement, window);
}

void QueueMessage(const RelayKey& key, std::uint32_t sequence, const Bytes& message) {
  std::shared_ptr<Connection> c = RecordOf(key);
  MutexLock hold(c->lock);
  ASSERT_EQ(AddBufferedMessage(key, c->PositionOf(sequence), message.data(),
                               static_cast<std::uint32_t>(message.size())),
            1);
  // Counts the payload alone, so `message` must hold at least the relay header or the subtraction
  // wraps. The ASSERT above returns first if storing failed, which keeps the count in step with
  // the store.
  c->CountQueued(message.size() - kRelayHeaderSize);
}

std::uint32_t SeqToHostOf(const RelayKey& key) {
  std::shared_ptr<Connection> c = RecordOf(key);
  MutexLock hold(c->lock);
  return c->SeqToHost();
}

bool FitsWindowOf(const RelayKey& key, std::uint32_t sequence, std::uint32_t length) {
  std::shared_ptr<Connection> c = RecordOf(key);
  MutexLock hold(c->lock);
  return c->FitsWindow(sequence, length);
}

void SetWindowScale(const RelayKey& key, int shift) {
  std::shared_ptr<Connection> c = RecordOf(key);
  MutexLock hold(c->lock);
  c->wnd_scale_from_host = shift;
}

std::uint64_t QueuedFor(const RelayKey& key) {
  // Looks the record up without RecordOf, so that asking does not create one.
  std::shared_ptr<Connection> c = FindConnection(key);
  if (!c) return 0;
  MutexLock hold(c->lock);
  return c->queued_to_host;
}

// Steps of 7 run through all 256 byte values before repeating, so lost or shifted bytes show up.
// Seed 1 gives 1, 8, 15.
Bytes Filled(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// --- Fixture ----------------------------------------------------------------------------

void RelayFixture::SetUp() {
  ResetProcessState();
  KeepRunning = true;
  AdapterDevice = &adapter_;
  WriteOverlapped = &write_record_;
  PumpOverlapped = &pump_record_;
  auto phone = std::make_unique<ScriptedPhone>();
  // A borrowed pointer: the transport owns the phone, and TearDown clears both.
  phone_ = phone.get();
  AndroidDevice.transport = std::move(phone);
  AndroidDevice.LocalId = 2;
  AndroidDevice.RemoteId = 7;
  AndroidDeviceOpen = true;
  AdbConnected = true;
  SetDeliveryWorkerIdleLimit(0);
  SetSilentHostLimit(0);
  SetLinkQueueBounds(0, 0);
  SetThroughputMode(false);
  SetFlowControlledStream(false);
  ASSERT_TRUE(OpenRelayState());
}

void RelayFixture::StopWorkers() {
  // Cleared before the event is set, so a worker woken by it already sees that it should stop.
  KeepRunning = false;
  StopEvent().Set();
  JoinDeliveryWorkers();
}

void RelayFixture::TearDown() {
  // Workers are joined first because they may still use the relay state, the transport and the
  // adapter released below. Limits and modes go back to the values SetUp gives them, so a test's
  // changes do not reach the next one.
  StopWorkers();
  CloseRelayState();
  SetDeliveryWorkerIdleLimit(0);
  SetSilentHostLimit(0);
  SetLinkQueueBounds(0, 0);
  SetThroughputMode(false);
  SetFlowControlledStream(false);
  AndroidDeviceOpen = false;
  AdbConnected = false;
  AndroidDevice.transport.reset();
  phone_ = nullptr;
  AdapterDevice = nullptr;
  WriteOverlapped = nullptr;
  PumpOverlapped = nullptr;
  ResetProcessState();
}

std::vector<Delivered> RelayFixture::TakeDelivered() {
  std::vector<Delivered> out;
  for (const MemoryAdapter::Packet& p : adapter_.TakeDelivered()) out.push_back(Decode(p));
  return out;
}

bool RelayFixture::WaitDelivered(std::size_t total, std::uint32_t timeout_ms) {
  return adapter_.WaitDelivered(total, timeout_ms);
}

}  // namespace kavlen::relay_test
