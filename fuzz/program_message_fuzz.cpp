// The phone program's reading of the PC's stream, fed arbitrary bytes: the first byte says where
// the rest is cut into arrivals, which are queued as the phone queues its input and cut into
// messages as it cuts them. Whatever the cuts, the same messages must come out; none may reach
// past the bytes received; and a stream that is not a message stops, as the phone ends it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "phone/byte_queue.h"
#include "wire/relay_protocol.h"

namespace {

using namespace kavlen;

struct Seen {
  RelayKey key;
  std::uint8_t protocol;
  bool close;
  std::uint32_t grant;
  std::vector<std::uint8_t> payload;
  bool operator==(const Seen&) const = default;
};

// Cuts `queue` into messages as long as they are whole; false when the bytes are no message.
bool Cut(phone::ByteQueue& queue, std::vector<Seen>* seen) {
  for (;;) {
    ProgramMessage m;
    switch (ParseProgramMessage(queue.data(), queue.size(), &m)) {
      case ProgramParse::kNeedMore:
        return true;
      case ProgramParse::kInvalid:
        return false;
      case ProgramParse::kMessage:
        break;
    }
    if (m.size > queue.size() || m.size < kRelayHeaderSize) std::abort();
    if (m.payload != nullptr &&
        (m.payload < queue.data() || m.payload + m.payload_length > queue.data() + m.size)) {
      std::abort();
    }
    if (m.close && (m.protocol != kRelayProtocolTcp || m.payload_length != 0)) std::abort();
    if (m.protocol == kRelayProtocolGrant && m.size != kProgramGrantSize) std::abort();
    Seen s{m.key, m.protocol, m.close, m.grant, {}};
    if (m.payload_length) s.payload.assign(m.payload, m.payload + m.payload_length);
    seen->push_back(std::move(s));
    queue.Consume(m.size);
  }
}

// Feeds `data` in pieces of `piece` bytes (all at once when 0).
std::vector<Seen> Read(const std::uint8_t* data, std::size_t size, std::size_t piece, bool* valid) {
  phone::ByteQueue queue;
  std::vector<Seen> seen;
  *valid = true;
  for (std::size_t at = 0; at < size && *valid;) {
    const std::size_t n = piece == 0 ? size : std::min(piece, size - at);
    // Into room made in place, exactly as a socket read fills it.
    std::memcpy(queue.Reserve(n), data + at, n);
    queue.Commit(n);
    at += n;
    *valid = Cut(queue, &seen);
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = data[0] % 32;
  bool whole_valid = false, pieces_valid = false;
  const std::vector<Seen> whole = Read(data + 1, size - 1, 0, &whole_valid);
  const std::vector<Seen> pieces = Read(data + 1, size - 1, piece, &pieces_valid);
  // A stream broken in one reading is broken in the other, after the same messages.
  if (whole_valid != pieces_valid || whole != pieces) std::abort();
  return 0;
}
