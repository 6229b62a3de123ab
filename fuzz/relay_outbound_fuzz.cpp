// RelayOutboundPacket fed with arbitrary packets from the host, interleaved with the phone's
// answers, so that connections go through every state, in either mode. The input starts with
// a 40-byte template segment (padded with zeros; the low bit of its second byte chooses
// throughput mode); then op bytes follow:
//   0  a raw packet: a length byte and that many bytes, exactly as given
//   1  a TCP segment from the template: flags, a sequence offset from the expected number,
//      an acknowledgement choice, a window, a payload length and the payload
//   2  the phone connects the template's connection    3  the phone closes it
//   4  data from the phone for it (a length byte)       5  a UDP datagram from the template
// Nothing may be read past a packet, a count may never exceed the packet, and every packet
// the host receives must be whole and verify.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "android/relay/inbound_relay.h"
#include "android/relay/ip_packet.h"
#include "android/relay/outbound_relay.h"
#include "android/relay/relay_mode.h"
#include "android/relay/relay_protocol.h"
#include "fuzz/relay_fuzz_support.h"

namespace {

using namespace kavlen;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::vector<std::uint8_t> Bytes(std::size_t n) {
    n = std::min(n, size_ - at_);
    std::vector<std::uint8_t> out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void Outbound(std::vector<std::uint8_t> packet) {
  // An allocation of exactly the packet's size: a read past it is caught.
  std::vector<std::uint8_t> exact(packet.begin(), packet.end());
  auto length = static_cast<std::uint32_t>(exact.size());
  std::optional<std::uint32_t> count = RelayOutboundPacket(exact.data(), length);
  if (count && *count > length) std::abort();
  HostPacket view;
  if (ParseHostPacket(exact.data(), length, &view) == HostPacketCheck::kTcp) {
    const int shift = TcpWindowScaleOffered(view);
    if (shift < -1 || shift > 14) std::abort();
  }
}

void FromPhone(const RelayKey& key, std::uint8_t kind, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> m =
      EncodePhoneMessage(key, kind, payload.data(), static_cast<std::uint32_t>(payload.size()));
  HandleRelayMessage(m.data(), static_cast<std::uint32_t>(m.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::RelayRun run;
  run.Begin();
  Input in(data, size);
  std::vector<std::uint8_t> tcp = in.Bytes(40);
  tcp.resize(40, 0);
  tcp[0] = 0x45;
  tcp[9] = kProtocolTcp;
  tcp[32] = 0x50;
  // The template's type-of-service byte picks the mode: both share every path above.
  SetThroughputMode((tcp[1] & 1) != 0);
  const RelayKey key = RelayKey::FromWire(&tcp[16], &tcp[22], &tcp[20]);

  while (in.more()) {
    switch (in.Byte() % 6) {
      case 0:
        Outbound(in.Bytes(in.Byte()));
        break;
      case 1: {
        std::vector<std::uint8_t> segment = tcp;
        segment[33] = in.Byte();
        ConnectionRow row;
        std::uint32_t expected = GetConnection(key, &row) == 1 ? row.sequence_number : 0;
        WriteBe32(&segment[24], expected + static_cast<std::int8_t>(in.Byte()));
        std::uint8_t ack_choice = in.Byte();
        WriteBe32(&segment[28], ack_choice % 2 ? 1 : row.ack_number + ack_choice);
        segment[34] = in.Byte();
        segment[35] = in.Byte();
        std::vector<std::uint8_t> payload = in.Bytes(in.Byte());
        segment.insert(segment.end(), payload.begin(), payload.end());
        Outbound(std::move(segment));
        break;
      }
      case 2:
        FromPhone(key, RelayConnected, {});
        break;
      case 3:
        FromPhone(key, RelayClosed, {});
        break;
      case 4:
        FromPhone(key, RelayTcpData, std::vector<std::uint8_t>(in.Byte(), 0x61));
        break;
      case 5: {
        std::vector<std::uint8_t> udp(tcp.begin(), tcp.begin() + 28);
        udp[9] = kProtocolUdp;
        std::vector<std::uint8_t> payload = in.Bytes(in.Byte());
        udp.insert(udp.end(), payload.begin(), payload.end());
        Outbound(std::move(udp));
        break;
      }
    }
  }
  run.End();
  SetThroughputMode(false);
  return 0;
}
