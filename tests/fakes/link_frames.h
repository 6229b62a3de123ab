// LinkFrames as a link's peer sends them, for the tests of what reads them: a packet of
// recognisable bytes, the frame that carries it (its count, then the packet), and a count alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavlen::test_frames {

using Bytes = std::vector<std::uint8_t>;

Bytes Packet(std::size_t size, std::uint8_t seed);
Bytes Frame(const Bytes& packet);
Bytes Count(std::uint32_t count);

}  // namespace kavlen::test_frames
