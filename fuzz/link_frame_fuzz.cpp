// Feeds arbitrary link bytes, cut into reads of varying size, to the LinkFrame reassembler.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "process/link_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavlen::LinkFrameReassembler reassembler;
  std::size_t at = 0;
  while (at < size) {
    // The first byte of each step says how many bytes the "read" brings.
    std::size_t chunk = 1 + data[at] % 64;
    ++at;
    if (chunk > size - at) chunk = size - at;
    std::uint8_t* space = reassembler.Space(static_cast<std::uint32_t>(chunk));
    std::memcpy(space, data + at, chunk);
    reassembler.Commit(static_cast<std::uint32_t>(chunk));
    at += chunk;
    const std::uint8_t* packet;
    std::uint32_t length;
    for (;;) {
      auto result = reassembler.Next(&packet, &length);
      if (result == kavlen::LinkFrameReassembler::Result::kTooLarge) return 0;
      if (result != kavlen::LinkFrameReassembler::Result::kPacket) break;
      volatile std::uint8_t sink = length ? packet[length - 1] : 0;
      (void)sink;
    }
  }
  return 0;
}
