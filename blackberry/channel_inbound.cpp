#include "blackberry/channel_inbound.h"

#include <algorithm>
#include <cstring>

namespace kavlen {

void ChannelInbound::Append(const std::uint8_t* data, std::size_t count) {
  // Moving the held bytes down costs no more than the bytes read since the last move.
  if (taken_ > 0 && taken_ >= Held()) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(taken_));
    taken_ = 0;
  }
  bytes_.insert(bytes_.end(), data, data + count);
}

std::size_t ChannelInbound::Take(std::uint8_t* destination, std::size_t capacity) {
  const std::size_t n = std::min(capacity, Held());
  if (n > 0) std::memcpy(destination, bytes_.data() + taken_, n);
  taken_ += n;
  return n;
}

}  // namespace kavlen
