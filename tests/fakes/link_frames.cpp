/*
 * Builds test frames by writing the packet's length into a header of kLinkFrameHeader bytes and
 * appending the packet.
 */
#include "tests/fakes/link_frames.h"

#include "process/link_frame.h"

namespace kavlen::test_frames {

Bytes Packet(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  // The cast wraps at 256: seed 1 gives 1, 8, 15, and index 37 gives 260, stored as 4.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

Bytes Frame(const Bytes& packet) {
  Bytes frame = Count(static_cast<std::uint32_t>(packet.size()));
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

Bytes Count(std::uint32_t count) {
  Bytes bytes(kLinkFrameHeader);
  PutFrameCount(bytes.data(), count);
  return bytes;
}

}  // namespace kavlen::test_frames
